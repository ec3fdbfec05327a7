/*
 * Hosts one web page in a GTK window and relays between it and the program over the link. Frames
 * from the program arrive in on_frame, which dispatches on their "t" field; what the page asks for
 * (assets, script messages) and what the program asks of the page (evaluations, folder picks) go
 * out as frames carrying an id, and the pending request is held in assets_, replies_ or pickers_
 * until the frame with that id answers it. ending_ is the shared stop state: once set, nearly
 * every handler stops sending, and run() returns to tear everything down. The first frame must be
 * "open", which builds the window and then, through load(), the web context and the view, in that
 * order. alive_ is shared with deferred callbacks so they can tell whether this PageWindow still
 * exists.
 */
#include "platform/desktop/window/page_window.h"

#include <libsoup/soup.h>

#include <cstring>
#include <filesystem>

#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/code_folder.h"
#include "platform/desktop/vanished_windows.h"
#include "util/secret_buffer.h"

namespace vorlind::desktop {

namespace {

// Recovers the PageWindow from the user data of a signal connected with this; handlers connected
// with nullptr never call it.
PageWindow* owner(gpointer raw) { return static_cast<PageWindow*>(raw); }

// Finishes a custom-scheme request with a full response built from a status, a content type, a
// body and an optional policy. The nosniff header holds WebKit to the declared type.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& content_type,
             std::string_view body, const std::string* policy) {
  // g_bytes_new copies the body, so the caller's storage only has to last for this call.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the references taken by the three constructors above are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A navigation goes ahead only when is_local_uri accepts its URI. Every new-window request is
// ignored. Any other decision type returns FALSE, which leaves it to WebKit's default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation without a URI counts as not local, so it is ignored.
      if (uri && asset_protocol::is_local_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Nothing the page does (a download link, a response it cannot show) writes
// files to the user's folders.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Returning null from "create" means no new view is made, so a window the page tries to open never
// appears.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every script dialog is reported as handled, so none is ever shown. Confirm and before-unload
// dialogs are answered as declined; the other types get no answer.
gboolean refuse_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  return TRUE;  // handled: nothing is shown
}

// Every permission request the page makes is denied.
gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// The pixels are read as tightly packed 8-bit RGBA with alpha, with a row stride of width * 4, so
// rgba should hold width * height * 4 bytes. A 16×16 icon, for example, needs 1024 bytes. The
// pixbuf keeps its own reference to the bytes.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// Returns the header's "id" only when it is an unsigned number. A missing, negative or non-numeric
// id becomes 0, and the caller looks that up like any other id.
std::uint64_t id_of(const Json& header) {
  auto id = header.find("id");
  return id != header.end() && id->is_number_unsigned() ? id->get<std::uint64_t>() : 0;
}

// Travels through an asynchronous evaluation. alive is a copy of the window's alive_, so the
// callback can skip a PageWindow that has been destroyed.
struct EvaluationTag {
  PageWindow* window;
  std::uint64_t id;
  std::shared_ptr<bool> alive;
};

}  // namespace

// The link gets two callbacks: frames go to on_frame; the second runs when the link reports the
// program gone. Unlike end(), it only sets ending_ and quits the loop; it sends nothing.
PageWindow::PageWindow(UniqueFd link_socket) {
  link_ = std::make_unique<WindowLink>(
      std::move(link_socket), [this](const Json& header, std::string_view body) { on_frame(header, body); },
      [this](const std::string&) {
        // The program has gone (or broke the link): nothing to show for.
        if (!ending_) {
          ending_ = true;
          // Before run() has entered gtk_main there is no loop to quit; run() sees ending_ and
          // never enters it.
          if (gtk_main_level() > 0) gtk_main_quit();
        }
      });
}

// Pending idle and evaluation callbacks still hold alive_, and this tells them to do nothing.
PageWindow::~PageWindow() { *alive_ = false; }

// Blocks in the GTK loop until end() or the link callback quits it. Teardown then runs in order:
// pending page requests are finished, and the page's signals are detached, before any widget is
// destroyed.
int PageWindow::run() {
  if (!ending_) gtk_main();
  drop_page();
  // The dialogs are moved out first, so picked(), which each dialog's "destroy" handler calls,
  // finds no entry and sends no answer.
  auto pickers = std::move(pickers_);
  pickers_.clear();
  for (auto& [id, dialog] : pickers) gtk_widget_destroy(dialog);
  // This fires window_destroyed, and with ending_ already set it sends nothing.
  if (window_) gtk_widget_destroy(window_);
  // Let WebKit hand its last writes (local storage) to its processes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Queued frames, such as the ended frame, are flushed before the exit code is returned.
  link_->flush(1000);
  return exit_code_;
}

// Releases everything tied to the current page. Each held asset request is finished with a
// cancelled error so WebKit is not left waiting. Each held script reply is released without a
// return value. Afterwards view_ is null, which is what lets a later "load" frame build a new page
// in the same window.
void PageWindow::drop_page() {
  for (auto& [id, pending] : replies_) {
    webkit_script_message_reply_unref(pending.first);
    g_object_unref(pending.second);
  }
  replies_.clear();
  for (auto& [id, request] : assets_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page has ended");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
  assets_.clear();
  if (view_) {
    // Only handlers connected with this as data are removed; the policy and refusal handlers,
    // connected with nullptr, stay, but they never touch this.
    g_signal_handlers_disconnect_by_data(view_, this);
    if (content_) g_signal_handlers_disconnect_by_data(content_, this);
    // Removing the view drops the window's reference to it, which was taken in make_view.
    if (window_) gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));  // the window's reference
  }
  view_ = nullptr;
  content_ = nullptr;
  if (web_context_) g_object_unref(web_context_);
  web_context_ = nullptr;
}

// Only the first call acts. It sends one ended frame carrying the reason, plus reshow when asked,
// then leaves the loop.
void PageWindow::end(std::string_view why, bool reshow) {
  if (ending_) return;
  ending_ = true;
  Json ended{{"t", "ended"}, {"why", why}};
  if (reshow) ended["reshow"] = true;
  link_->send(ended);
  if (gtk_main_level() > 0) gtk_main_quit();
}

// "t" is read before the ending_ check. Frames are dispatched in three groups: "open"; asset,
// reply and evaluate, which need no window; and the rest, which need one.
void PageWindow::on_frame(const Json& header, std::string_view body) {
  const std::string& kind = header["t"].get_ref<const std::string&>();
  if (ending_) return;
  if (kind == "open") {
    auto start = window_protocol::window_start_from(header);
    // A second "open", or one the header cannot be parsed into, ends the process with exit code 1.
    if (!start || window_) {
      g_printerr("vorlind: the window's process was started without a valid window\n");
      exit_code_ = 1;
      return end(window_protocol::kEndedQuit);
    }
    return open(*start);
  }
  if (kind == "asset") return finish_asset(id_of(header), header, body);
  if (kind == "reply") return finish_reply(id_of(header), body);
  if (kind == "evaluate") return evaluate(id_of(header), body);
  // Before "open", or after the window is destroyed, the window frames below are dropped without
  // an answer.
  if (!window_) return;
  if (kind == "show") return show(false);
  if (kind == "present") return show(true);
  if (kind == "hide") return gtk_widget_hide(window_);
  if (kind == "drag") return begin_drag();
  if (kind == "pick") return pick_folder(id_of(header), header);
  if (kind == "quit") return end(window_protocol::kEndedQuit);
  // Accepted only while there is no view, that is, after page_process_ended has dropped a crashed
  // page. It rebuilds the context and the view in the existing window.
  if (kind == "load" && !view_) return load(header.value("uri", std::string()));
}

// start_ must be set before load(), because make_web_context and make_view both read *start_.
void PageWindow::open(const window_protocol::WindowStart& start) {
  const WindowConfig& definition = start.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The dark-theme preference is set on the process-wide default settings. FollowSystem leaves
  // them untouched.
  if (definition.theme != WindowTheme::FollowSystem) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 definition.theme == WindowTheme::Dark, nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(window_), definition.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), definition.width, definition.height);
  // When only one minimum is given, the other becomes 1. For example, min_width 400 with no
  // min_height gives a minimum of 400×1.
  if (definition.min_width || definition.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = definition.min_width.value_or(1);
    geometry.min_height = definition.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (definition.icon && definition.icon->valid()) {
    GdkPixbuf* icon = pixbuf_from(*definition.icon);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  // close_requested() returns true, which stops GTK from destroying the window on a close request.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer raw) -> gboolean {
                     return owner(raw)->close_requested();
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer raw) -> gboolean {
                     owner(raw)->window_event("focused");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer raw) -> gboolean {
                     owner(raw)->window_event("unfocused");
                     return FALSE;
                   }),
                   this);
  // "show" and "hide" fire for every show and hide, including those asked for by "show", "present"
  // and "hide" frames, and each becomes a window event.
  g_signal_connect(window_, "show", G_CALLBACK(+[](GtkWidget*, gpointer raw) { owner(raw)->window_event("shown"); }),
                   this);
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer raw) { owner(raw)->window_event("hidden"); }),
                   this);
  // GTK destroys a toplevel whose X window was destroyed without a close
  // request (xdotool windowclose, a session tool); this marks it first.
  g_signal_connect(window_, "destroy-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer raw) -> gboolean {
                     owner(raw)->destroyed_from_outside();
                     return FALSE;
                   }),
                   this);
  // Destruction from any cause reaches window_destroyed, which ends the process unless it is
  // already ending.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer raw) { owner(raw)->window_destroyed(); }),
                   this);

  start_ = start;
  load(start.uri);
  if (start.show || start.present) show(start.present);
}

void PageWindow::load(const std::string& uri) {
  make_web_context();
  make_view(uri);
}

// Storage lives under the user's data and cache folders, in a subfolder named by the identifier.
// For example, the identifier "notes" gives …/notes/webview in both. Only the data folder is
// created here, and a failure to create it is only logged.
void PageWindow::make_web_context() {
  const window_protocol::WindowStart& start = *start_;
  // Persistent storage (local storage, caches) per application, so the
  // page's saved choices survive restarts.
  std::filesystem::path data_dir = std::filesystem::path(g_get_user_data_dir()) / start.identifier / "webview";
  std::filesystem::path cache_dir = std::filesystem::path(g_get_user_cache_dir()) / start.identifier / "webview";
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) {
    g_printerr("vorlind: cannot create web data folder %s: %s\n", data_dir.c_str(), error.message().c_str());
  }
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(asset_protocol::kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer raw) { owner(raw)->serve_asset(request); }, this, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(refuse_download), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        std::string(asset_protocol::kScheme).c_str());

  // Whether this page's process may load the library that closes it to the
  // user's other programs is decided anew for every page, before its first
  // process starts, and the program hears the answer before the page can ask.
  Json ready{{"t", "ready"}, {"closed", false}};
  // With no extensions, ready is sent with closed false and no why. With extensions, the folder
  // either becomes the extensions directory or its error goes out as why.
  if (!start.extensions.empty()) {
    auto folder = trusted_code_folder(start.extensions, ::geteuid());
    if (folder) {
      webkit_web_context_set_web_extensions_directory(web_context_, folder->c_str());
      ready["closed"] = true;
    } else {
      ready["why"] = folder.error();
    }
  }
  link_->send(ready);
}

// The bridge script is injected at document start into the top frame only, and a script message
// handler that takes replies is registered. content_ stays a plain pointer after the unref below
// and depends on the view's reference to stay valid.
void PageWindow::make_view(const std::string& uri) {
  const window_protocol::WindowStart& start = *start_;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(start.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler_name(bridge::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-javascript", TRUE, "javascript-can-open-windows-automatically",
      FALSE, "javascript-can-access-clipboard", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "allow-modal-dialogs", FALSE,
      "enable-write-console-messages-to-stdout", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  content_ = content;

  // The detail limits this handler to messages sent to the handler named vorlind. Returning TRUE
  // means the reply is given later, from finish_reply.
  g_signal_connect(content, "script-message-with-reply-received::vorlind",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer raw) -> gboolean {
                     owner(raw)->page_message(value, reply);
                     return TRUE;
                   }),
                   this);
  // These handlers get nullptr as data, so drop_page's disconnect leaves them attached.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
  g_signal_connect(view_, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
                     if (event == WEBKIT_LOAD_COMMITTED) owner(raw)->page_committed();
                   }),
                   this);
  g_signal_connect(view_, "notify::uri",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer raw) { owner(raw)->uri_changed(); }), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer raw) {
                     // A termination requested through the API is not treated as a crash.
                     owner(raw)->page_process_ended(reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
                   }),
                   this);
  // Dropped files never reach the page or a navigation.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  // The container takes the view's reference. drop_page removes the view again, and destroying the
  // window destroys it.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Keys go to the page, also in a window that is on screen already (a page
  // loaded again after its process ended).
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // Loading is asynchronous. Progress comes back through load-changed and notify::uri.
  webkit_web_view_load_uri(view_, uri.c_str());
}

// If the native window has vanished, the process ends with reshow set instead of showing anything.
// Otherwise every call answers with one showed frame, whether or not it presents.
void PageWindow::show(bool present) {
  // Destroyed from outside, and GTK has not read it yet: a new window's
  // process serves the request (the program starts it at once).
  if (native_window_vanished(window_)) return end(window_protocol::kEndedVanished, true);
  gtk_widget_show(window_);
  if (present) gtk_window_present(GTK_WINDOW(window_));
  link_->send(Json{{"t", "showed"}});
}

bool PageWindow::close_requested() {
  // The program decides (it hides the window, or asks this process to quit).
  window_event("close-requested");
  // Returning true keeps GTK from destroying the window. The window stays until the program acts.
  return true;
}

void PageWindow::window_event(std::string_view event) {
  if (!ending_) link_->send(Json{{"t", "window"}, {"event", event}});
}

// The pointers are cleared first, because the widgets are already being destroyed. Outside of
// ending, it reports "destroyed" and then ends with kEndedDestroyed, which also quits the loop.
void PageWindow::window_destroyed() {
  window_ = nullptr;
  // The view went with the window.
  view_ = nullptr;
  content_ = nullptr;
  if (!ending_) {
    link_->send(Json{{"t", "window"}, {"event", "destroyed"}});
    end(window_protocol::kEndedDestroyed);
  }
}

void PageWindow::page_committed() {
  if (!ending_) link_->send(Json{{"t", "committed"}});
}

void PageWindow::uri_changed() {
  if (ending_ || !view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  // Missing or empty URIs are not reported.
  if (uri && *uri) link_->send(Json{{"t", "uri"}, {"uri", uri}});
}

// Only crashes are handled. The work is deferred to an idle callback, because drop_page detaches
// and removes the very view whose signal is running.
void PageWindow::page_process_ended(bool by_crash) {
  if (!by_crash || ending_) return;
  // Out of the view's own signal: the view goes with the page.
  struct Tag {
    PageWindow* window;
    std::shared_ptr<bool> alive;
    WebKitWebView* view;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer raw) -> gboolean {
        auto* tag = static_cast<Tag*>(raw);
        PageWindow* self = tag->window;
        // The idle does nothing if the PageWindow is gone, if it is ending, or if view_ is no
        // longer the view that crashed.
        if (*tag->alive && !self->ending_ && self->view_ == tag->view) {
          self->drop_page();
          // With view_ now null, a following "load" frame is accepted.
          self->link_->send(Json{{"t", "page-ended"}});
        }
        return G_SOURCE_REMOVE;
      },
      new Tag{this, alive_, view_}, [](gpointer raw) { delete static_cast<Tag*>(raw); });
}

// Each request gets a fresh id and its own reference and is sent with its URI as the body. It ends
// either in finish_asset or, cancelled, in drop_page.
void PageWindow::serve_asset(WebKitURISchemeRequest* request) {
  const std::uint64_t id = next_id_++;
  assets_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  link_->send(Json{{"t", "asset"}, {"id", id}}, uri ? uri : "");
}

// An unknown or already answered id is ignored, so a repeated answer has no effect. Missing fields
// default to status 404 and text/plain. The reason is "OK" only for 200.
void PageWindow::finish_asset(std::uint64_t id, const Json& header, std::string_view body) {
  auto it = assets_.find(id);
  if (it == assets_.end()) return;
  WebKitURISchemeRequest* request = it->second;
  assets_.erase(it);
  const int status = header.value("status", 404);
  const std::string type = header.value("type", std::string("text/plain"));
  std::optional<std::string> policy;
  if (auto found = header.find("policy"); found != header.end() && found->is_string()) policy = found->get<std::string>();
  respond(request, static_cast<guint>(status), status == 200 ? "OK" : "Not Found", type, body,
          policy ? &*policy : nullptr);
  g_object_unref(request);
}

// The reply and its JavaScript context are kept under a fresh id until finish_reply. local tells
// the program whether the page now shown passes is_local_uri. A message that is not a string is
// sent with an empty body.
void PageWindow::page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const std::uint64_t id = next_id_++;
  replies_[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Our copy of the message's text is wiped once it is on its way.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  const bool local = uri && asset_protocol::is_local_uri(uri);
  link_->send(Json{{"t", "message"}, {"id", id}, {"local", local}}, text ? std::string_view(text) : std::string_view());
  if (text) {
    secure_zero(text, std::strlen(text));
    g_free(text);
  }
}

// The text is copied into a std::string to get a terminating nul, since the value is built from a
// C string; text with an embedded nul ends at that nul. The page always receives a string. Both
// references taken in page_message are released here.
void PageWindow::finish_reply(std::uint64_t id, std::string_view text) {
  auto it = replies_.find(id);
  if (it == replies_.end()) return;
  auto [reply, context] = it->second;
  replies_.erase(it);
  std::string terminated(text);
  JSCValue* value = jsc_value_new_string(context, terminated.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void PageWindow::evaluate(std::uint64_t id, std::string_view script) {
  // With no view, completion is reported at once, so the program's wait still ends.
  if (!view_) return evaluated(id);
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer raw) {
        // The tag is freed on every completion. The result and any error are discarded; only the
        // fact of completion is reported.
        std::unique_ptr<EvaluationTag> tag(static_cast<EvaluationTag*>(raw));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        g_clear_error(&error);
        if (*tag->alive) tag->window->evaluated(tag->id);
      },
      new EvaluationTag{this, id, alive_});
}

void PageWindow::evaluated(std::uint64_t id) {
  if (!ending_) link_->send(Json{{"t", "evaluated"}, {"id", id}});
}

// Starts a window move with button 1 from the pointer's current screen position. Without a pointer
// device nothing happens.
void PageWindow::begin_drag() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

namespace {
// Attached to its dialog as object data and deleted when that data is released.
struct PickerTag {
  PageWindow* window;
  std::uint64_t id;
};
}  // namespace

// The dialog is given the window as parent, and made modal, only while the window is visible. An
// optional "start" sets the first folder shown. Only local folders can be chosen.
void PageWindow::pick_folder(std::uint64_t id, const Json& header) {
  GtkWindow* parent = gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(header.value("title", std::string()).c_str(), parent,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (auto start = header.find("start"); start != header.end() && start->is_string()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->get_ref<const std::string&>().c_str());
  }
  pickers_[id] = dialog;
  g_object_set_data_full(G_OBJECT(dialog), "vorlind-picker", new PickerTag{this, id},
                         [](gpointer raw) { delete static_cast<PickerTag*>(raw); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                     auto* tag = static_cast<PickerTag*>(g_object_get_data(G_OBJECT(dialog), "vorlind-picker"));
                     tag->window->picked(tag->id, GTK_WIDGET(dialog), response == GTK_RESPONSE_ACCEPT);
                   }),
                   nullptr);
  // This covers a dialog destroyed without a response; picked then reports a null folder. When
  // picked destroys the dialog itself, the entry is already erased, so no second answer is sent.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer) {
                     auto* tag = static_cast<PickerTag*>(g_object_get_data(G_OBJECT(dialog), "vorlind-picker"));
                     if (tag) tag->window->picked(tag->id, nullptr, false);
                   }),
                   nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), parent != nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The entry is erased before anything else, so the dialog's own destroy handler, run by the
// destroy below, returns early. folder stays null unless the dialog was accepted and gave a
// filename. Nothing is sent while ending, but the dialog is still destroyed.
void PageWindow::picked(std::uint64_t id, GtkWidget* dialog, bool accepted) {
  auto it = pickers_.find(id);
  if (it == pickers_.end()) return;
  pickers_.erase(it);
  Json answer{{"t", "picked"}, {"id", id}, {"folder", nullptr}};
  if (dialog && accepted) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      answer["folder"] = name;
      g_free(name);
    }
  }
  if (!ending_) link_->send(answer);
  if (dialog) gtk_widget_destroy(dialog);
}

}  // namespace vorlind::desktop
