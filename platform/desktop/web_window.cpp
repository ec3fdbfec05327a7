// The main window: a GTK window holding the WebKit view of our page, the
// app:// origin that serves the embedded assets, the policies that keep the
// page local, and the WebKit side of the page bridge. Main thread only.
#include "platform/desktop/app_core.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/code_folder.h"
#include "platform/desktop/tray.h"
#include "platform/desktop/vanished_windows.h"

#include <libsoup/soup.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace vorlind::desktop::detail {

namespace {

// Per-window data passed to every signal of that window. The GtkWindow owns it as object data.
// Records are looked up by label on each use and never held, because a record can be erased, or
// replaced under the same label.
struct WindowContext {
  AppCore* core;
  std::string label;
};

// Null once the record is gone, for example after forget_window; every handler checks for it.
WindowRecord* record_of(WindowContext* context) {
  auto it = context->core->windows.find(context->label);
  return it == context->core->windows.end() ? nullptr : &it->second;
}

// Builds a whole response from body. The status, type and nosniff headers are always set, and a
// Content-Security-Policy header only when policy is non-null.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             const std::string& content_type, std::string body, const std::string* policy) {
  // g_bytes_new copies the body, so the string may end when this function returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only this function's own references are released here; the request has already been finished
  // with the response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Handler of the app scheme. raw is the AppCore registered along with it in ensure_web_context.
void serve_asset(WebKitURISchemeRequest* request, gpointer raw) {
  auto* core = static_cast<AppCore*>(raw);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = asset_protocol::asset_path(uri ? uri : "");
  std::optional<Asset> asset;
  // A URI that maps to no asset path, a missing assets callback and a callback answering nullopt
  // all end in the same 404.
  if (path && core->config.assets) asset = core->config.assets(*path);
  if (!asset) {
    respond(request, 404, "Not Found", "text/plain", "not found", nullptr);
    return;
  }
  // The asset's own type wins; an empty one is worked out from the path.
  std::string type = asset->content_type.empty() ? asset_protocol::content_type_for(*path)
                                                  : asset->content_type;
  // Only HTML documents carry the policy; any other type is served without it.
  const std::string* policy =
      asset_protocol::is_html(type) ? &core->config.content_security_policy : nullptr;
  respond(request, 200, "OK", type, std::move(asset->bytes), policy);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    // Only a local URI proceeds. Any other navigation is ignored, so the view stays on the app
    // origin.
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && asset_protocol::is_local_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // A request to open a new window is dropped.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Responses and other decisions are left to WebKit's default handling.
      return FALSE;
  }
}

// Nothing the page does (a download link, a response it cannot show) writes
// files to the user's folders.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Returning no widget refuses the new view WebKit asks for.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // A confirm, or a before-unload confirm, is answered as refused. Returning TRUE for every kind
  // means no dialog is ever shown.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  return TRUE;  // handled: nothing is shown
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every permission request of the view is denied without asking the user.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  // Only the commit matters: at that point the old document has been replaced.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the old page's listeners and callbacks are gone, and
  // no evaluation for it holds back the events of the others.
  auto& listeners = context->core->listeners;
  std::erase_if(listeners, [&](const auto& entry) {
    return entry.second.window_label == context->label;
  });
  // Clearing the number lets flush_events go on. A late finish of the old delivery is then
  // ignored, because evaluation_finished compares numbers.
  if (WindowRecord* record = record_of(context)) record->evaluation = 0;
  context->core->flush_events();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  WindowRecord* record = record_of(context);
  // FALSE leaves the message unhandled when the record is already gone.
  if (!record) return FALSE;
  context->core->handle_script_message(*record, value, reply);
  // TRUE claims the reply; handle_script_message keeps a reference and may finish it later.
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  AppCore* core = context->core;
  // With no window-event handler, FALSE lets GTK go on and destroy the window.
  if (!core->window_events) return FALSE;
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  core->window_events(core->handle(), core->window_handle(context->label), event);
  // A handler that prevents the close keeps the window: TRUE stops GTK's default destroy.
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  AppCore* core = context->core;
  if (core->window_events) {
    WindowEvent event(focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    core->window_events(core->handle(), core->window_handle(context->label), event);
  }
  // FALSE lets focus handling go on as usual.
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  if (WindowRecord* record = record_of(context)) {
    // Any reason other than a termination WebKit was asked for counts as a crash and leads to a
    // reload.
    context->core->page_process_ended(*record, reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
  }
}

void on_window_shown(GtkWidget*, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  // A shown window needs its page. page_needed attaches a new page or reloads a crashed one, and
  // cancels the rest timer.
  if (WindowRecord* record = record_of(context)) context->core->page_needed(*record);
}

void on_window_hidden(GtkWidget*, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  // Hiding may start the rest timer that later ends the page.
  if (WindowRecord* record = record_of(context)) context->core->window_hidden(*record);
}

// GTK destroys a toplevel whose X window was destroyed without a close
// request (xdotool windowclose, a session tool); this marks it first.
gboolean on_destroyed_from_outside(GtkWidget*, GdkEvent*, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  // forget_window reads this flag when the destroy follows, and only then reports a Destroyed
  // event.
  if (WindowRecord* record = record_of(context)) record->destroyed_from_outside = true;
  // FALSE lets GTK go on to destroy the widget.
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer raw) {
  auto* context = static_cast<WindowContext*>(raw);
  // The view and its content manager may outlive the window for a while:
  // nothing they do may reach this window's context (or a new window's
  // record under the same label) any more.
  if (WindowRecord* record = record_of(context)) {
    // Disconnects are done while the record still exists; forget_window below erases it.
    if (record->content) g_signal_handlers_disconnect_by_data(record->content, context);
    if (record->view) g_signal_handlers_disconnect_by_data(record->view, context);
  }
  context->core->forget_window(context->label);
}

// Wraps RGBA pixels, 4 bytes each and packed with no padding (a 32-pixel-wide image gives a
// rowstride of 128), in a pixbuf. The bytes are copied, and the caller owns the returned
// reference.
GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(image.width),
                                                static_cast<int>(image.height),
                                                static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// The identifier becomes one folder name under the data and cache folders. Empty, "." or ".."
// would name the parent itself, and "a/b" would add a second level.
bool valid_identifier(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string::npos;
}

}  // namespace

Result<void, std::string> AppCore::ensure_web_context() {
  // Created once and shared by every window. end_page or teardown drops it, and the next call
  // makes a new one.
  if (web_context) return {};
  // Persistent storage (local storage, caches) per application, so the
  // page's saved choices survive restarts.
  std::filesystem::path data_dir =
      std::filesystem::path(g_get_user_data_dir()) / config.identifier / "webview";
  std::filesystem::path cache_dir =
      std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webview";
  std::error_code error;
  // Only the data folder is created and checked here.
  std::filesystem::create_directories(data_dir, error);
  if (error) return unexpected("cannot create web data folder " + data_dir.string() + ": " + error.message());

  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // Every app request from any view of this context goes to serve_asset, with this AppCore as its
  // data.
  webkit_web_context_register_uri_scheme(web_context, std::string(asset_protocol::kScheme).c_str(),
                                         serve_asset, this, nullptr);
  g_signal_connect(web_context, "download-started", G_CALLBACK(refuse_download), nullptr);
  // Marked secure, so pages from the app origin count as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context),
      std::string(asset_protocol::kScheme).c_str());
  // Must follow the creation of the context and come before its first view.
  load_web_process_extensions();
  return {};
}

Result<void, std::string> AppCore::open_window(const WindowConfig& definition) {
  // Checked before any folder is named after it.
  if (!valid_identifier(config.identifier)) {
    return unexpected("invalid application identifier \"" + config.identifier + "\"");
  }
  // Labels are the keys of windows. A duplicate is refused, never replaced.
  if (windows.contains(definition.label)) {
    return unexpected("a window labelled \"" + definition.label + "\" already exists");
  }
  if (auto made = ensure_web_context(); !made) return made;

  // Freed by the destroy notify when the window's object data is cleared. Every handler below
  // shares this one pointer.
  auto* context = new WindowContext{this, definition.label};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data_full(G_OBJECT(window), "vorlind-window",
                         context, [](gpointer p) { delete static_cast<WindowContext*>(p); });

  // The setting is global to GTK, so a theme choice affects every window of the process.
  if (definition.theme != WindowTheme::FollowSystem) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 definition.theme == WindowTheme::Dark, nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
  // Applied only when either minimum is given; the one missing defaults to 1 pixel.
  if (definition.min_width || definition.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = definition.min_width.value_or(1);
    geometry.min_height = definition.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (definition.icon) {
    GdkPixbuf* icon = pixbuf_from(*definition.icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // Every window signal carries the same context. Those on the view and on the content manager are
  // cut by on_destroy and end_page.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), context);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), context);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), context);
  // Emitted when the window's GdkWindow is destroyed, ahead of the widget's destroy signal, so the
  // record is marked before forget_window runs.
  g_signal_connect(window, "destroy-event", G_CALLBACK(on_destroyed_from_outside), context);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), context);
  g_signal_connect(window, "show", G_CALLBACK(on_window_shown), context);
  g_signal_connect(window, "hide", G_CALLBACK(on_window_hidden), context);

  WindowRecord record;
  record.label = definition.label;
  record.window = window;
  // resume_uri starts at the page itself; end_page later moves it to wherever the page was.
  record.page_uri = asset_protocol::page_uri(definition.url);
  record.resume_uri = record.page_uri;
  // A reference into the map; it stays valid while the entry is not erased.
  WindowRecord& stored = windows[definition.label] = std::move(record);
  {
    // The labels are also kept in window_labels, which is read and written only under
    // labels_mutex.
    std::lock_guard lock(labels_mutex);
    window_labels.insert(definition.label);
  }
  // The page is attached before show_all so the view is shown with the window. The show signal
  // then reaches page_needed, which finds the view already there.
  attach_page(stored);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  return {};
}

void AppCore::attach_page(WindowRecord& record) {
  // Idempotent: a record that already has a view keeps it.
  if (record.view) return;
  if (auto made = ensure_web_context(); !made) {
    g_printerr("vorlind: the page of window \"%s\" cannot be loaded: %s\n", record.label.c_str(),
               made.error().c_str());
    return;
  }
  // The context made by open_window, so the page's signals reach the same per-window data as the
  // window's own.
  auto* context = static_cast<WindowContext*>(g_object_get_data(G_OBJECT(record.window), "vorlind-window"));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so it runs before any script of the page.
  std::string bridge_script = bridge::script_sealing(config.bridge_script, config.sealed_arguments);
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler_name(bridge::kMessageHandler);
  // Messages with reply: each one stays open until finish_reply answers it.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler_name.c_str(), nullptr);

  // Developer extras, automatic window opening, clipboard access, file URL access and modal
  // dialogs are off, and console messages are not echoed to stdout.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-javascript", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "javascript-can-access-clipboard", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "allow-modal-dialogs", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
  // The view holds its own references to settings and content. record.content below is a borrowed
  // pointer that lives as long as the view.
  g_object_unref(settings);
  g_object_unref(content);

  // The signal detail picks the message handler by name: only messages sent to vorlind reach
  // on_script_message.
  g_signal_connect(content, "script-message-with-reply-received::vorlind",
                   G_CALLBACK(on_script_message), context);
  // These handlers need no window data, so they carry none. The disconnects by context leave them
  // in place, and they go with the view.
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), context);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), context);
  // Dropped files never reach the page or a navigation.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  // The window holds the view's reference; the container remove in end_page drops it.
  gtk_container_add(GTK_CONTAINER(record.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  record.view = view;
  record.content = content;
  // A fresh page: no crash pending and no secret held yet.
  record.page_down = false;
  record.held_secret = false;
  // Loads where the last page was, which is the start page only the first time.
  webkit_web_view_load_uri(view, record.resume_uri.c_str());
}

void AppCore::end_page(WindowRecord& record) {
  // Nothing to end without a view.
  if (!record.view) return;
  // Both timers act on this page; left running they would end or reload a page that is gone.
  if (record.rest_timer) {
    g_source_remove(record.rest_timer);
    record.rest_timer = 0;
  }
  if (record.page_reload_timer) {
    g_source_remove(record.page_reload_timer);
    record.page_reload_timer = 0;
  }
  // The page comes back where it was (its view), without the note of a
  // crash unless it had crashed and was not loaded again yet.
  if (record.page_down) {
    // reload_uri was set by page_process_ended from where the crashed page was.
    record.resume_uri = record.reload_uri;
  } else {
    const char* current = webkit_web_view_get_uri(record.view);
    // resumed_page_uri works out the place to come back to from the base page and the current URI;
    // an empty string stands for an unknown URI.
    record.resume_uri = asset_protocol::resumed_page_uri(record.page_uri, current ? current : "");
  }
  auto* context = static_cast<WindowContext*>(g_object_get_data(G_OBJECT(record.window), "vorlind-window"));
  // Cut before the view goes, so nothing the view or content manager emits later reaches this
  // context.
  g_signal_handlers_disconnect_by_data(record.content, context);
  g_signal_handlers_disconnect_by_data(record.view, context);
  // The page's listeners go with it; the next page registers its own.
  std::erase_if(listeners, [&](const auto& entry) { return entry.second.window_label == record.label; });
  record.evaluation = 0;
  gtk_container_remove(GTK_CONTAINER(record.window), GTK_WIDGET(record.view));  // the window's reference
  record.view = nullptr;
  record.content = nullptr;
  record.page_down = false;
  record.held_secret = false;
  // With no page left, the context goes too, and with it the network process.
  if (std::none_of(windows.begin(), windows.end(), [](const auto& entry) { return entry.second.view != nullptr; }) &&
      web_context) {
    g_object_unref(web_context);
    web_context = nullptr;
  }
  g_printerr("vorlind: the page of window \"%s\" was ended while the window is hidden\n", record.label.c_str());
  // Clearing this window's evaluation may free deliveries to other windows that were waiting on
  // it.
  flush_events();
  // The engine frees much of its side of the page only as its processes
  // go; what is freed then goes back to the system, not kept for a page
  // that may not come back today.
  g_timeout_add_seconds(5, [](gpointer) -> gboolean {
    ::malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void AppCore::window_hidden(WindowRecord& record) {
  // Nothing to end without a view, and during teardown every window goes anyway.
  if (!record.view || tearing_down) return;
  // A second hide restarts the wait rather than adding another timer.
  if (record.rest_timer) g_source_remove(record.rest_timer);
  // A page that has held a secret (a typed PIN) goes soon; an idle one
  // after a while, so a window opened again soon needs no new page.
  const guint delay_ms = record.held_secret ? config.page_rest_after_secret_ms : config.page_rest_ms;
  record.rest_timer = after_delay(record, delay_ms, [](AppCore& core, WindowRecord& hidden) {
    hidden.rest_timer = 0;
    // Checked again when the timer fires: a window shown meanwhile keeps its page.
    if (!gtk_widget_get_visible(hidden.window)) core.end_page(hidden);
  });
}

void AppCore::load_web_process_extensions() {
  // No extensions configured: nothing is loaded, and page_process_closed keeps its value.
  if (config.web_process_extensions.empty()) return;
  // Set before the context starts its first web process, which loads them.
  auto folder = trusted_code_folder(config.web_process_extensions, ::geteuid());
  if (!folder) {
    g_printerr("vorlind: the page's process loads no library: %s; other programs of the user can read what is "
               "typed into the window (PINs included) from that process\n",
               folder.error().c_str());
    return;
  }
  webkit_web_context_set_web_extensions_directory(web_context, folder->c_str());
  // Set only when the folder was accepted and handed to WebKit.
  page_process_closed = true;
}

WindowRecord* AppCore::window_for_request(const std::string& label) {
  // Returns the window a request should use, and makes the main window again when it is gone.
  if (auto it = windows.find(label); it != windows.end()) {
    // One round trip to the X server per request.
    if (!native_window_vanished(it->second.window)) return &it->second;
    // Destroyed from outside, and GTK has not read it yet: a new window
    // serves the request. Not reported as a destroyed window, so a prompt
    // that asks for the window now is shown in the new one, not refused.
    gtk_widget_destroy(it->second.window);
  }
  // Only the configured main window is made again. Any other label, or any label during teardown,
  // gives null.
  if (label != config.window.label || tearing_down) return nullptr;
  // The destroy above runs on_destroy at once, which erases the old record, so open_window finds
  // the label free.
  if (auto opened = open_window(config.window); !opened) {
    g_printerr("vorlind: the window \"%s\" cannot be made again: %s\n", label.c_str(), opened.error().c_str());
    return nullptr;
  }
  // Looked up again: the iterator from before the destroy refers to an erased entry.
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

void AppCore::forget_window(const std::string& label) {
  // Reached from on_destroy. It drops the record, its timers and listeners, and its label.
  bool from_outside = false;
  if (auto it = windows.find(label); it != windows.end()) {
    from_outside = it->second.destroyed_from_outside;
    // Timers look up their window by label, so left running they would reach a new window made
    // under the same label.
    if (it->second.page_reload_timer) g_source_remove(it->second.page_reload_timer);
    if (it->second.rest_timer) g_source_remove(it->second.rest_timer);
    windows.erase(it);
  }
  // The main window's label stays in window_labels even while it has no window.
  if (label != config.window.label) {
    std::lock_guard lock(labels_mutex);
    window_labels.erase(label);
  }
  std::erase_if(listeners, [&](const auto& entry) { return entry.second.window_label == label; });
  if (!tearing_down) flush_events();
  // The application goes on without the window; only an exit request ends it.
  if (from_outside && !tearing_down && window_events) {
    // Only a window destroyed from outside is reported; a close that went through delete-event is
    // not.
    WindowEvent event(WindowEvent::Kind::Destroyed);
    window_events(handle(), window_handle(label), event);
  }
}

void AppCore::page_process_ended(WindowRecord& record, bool by_crash) {
  // A dead page's listeners would only receive events for handlers that no
  // longer exist; the reloaded page registers its own.
  std::erase_if(listeners, [&](const auto& entry) { return entry.second.window_label == record.label; });
  record.evaluation = 0;
  flush_events();
  // Without a crash (the process was ended on request) only the listeners and the evaluation are
  // cleared.
  if (!by_crash) return;
  // Without a page the window would keep its last picture and answer no
  // click, while the program (agent, prompts) runs on: the page is always
  // loaded again. When it keeps ending (more than three times within a
  // minute each), the next loads wait a little longer each time, unless
  // the window is shown or a prompt needs the page first.
  constexpr int kReloadsAtOnce = 3;
  constexpr int kLongestPauseSeconds = 8;
  const auto now = std::chrono::steady_clock::now();
  // Counts crashes that follow each other within a minute; a longer gap starts the count again at
  // 1.
  record.page_crashes = now - record.last_page_crash < std::chrono::minutes(1) ? record.page_crashes + 1 : 1;
  record.last_page_crash = now;
  record.page_down = true;
  const char* current = webkit_web_view_get_uri(record.view);
  // Remembers where the page was, for the reload now or later.
  record.reload_uri = asset_protocol::reloaded_page_uri(record.page_uri, current ? current : "");
  const int over = record.page_crashes - kReloadsAtOnce;
  // Crashes 1 to 3 reload at once. The 4th waits 1 s, the 5th 2 s, the 6th 4 s, and the 7th 8 s (1
  // << 3). From the 8th on the shift stops at 4, which gives 16, and the cap keeps the wait at 8
  // s.
  const int pause = over <= 0 ? 0 : std::min(kLongestPauseSeconds, 1 << std::min(over - 1, 4));
  if (pause == 0) {
    g_printerr("vorlind: the page of window \"%s\" stopped (its web process ended); loading it again\n",
               record.label.c_str());
    reload_page(record);
    return;
  }
  g_printerr("vorlind: the page of window \"%s\" stopped (its web process ended) %d times in a row; loading it "
             "again in %d s, or when the window is shown\n",
             record.label.c_str(), record.page_crashes, pause);
  // A newer crash replaces any reload still pending.
  if (record.page_reload_timer) g_source_remove(record.page_reload_timer);
  record.page_reload_timer =
      after_delay(record, static_cast<guint>(pause) * 1000, [](AppCore& core, WindowRecord& crashed) {
        crashed.page_reload_timer = 0;
        // page_needed reloads the page, because page_down is still set.
        core.page_needed(crashed);
      });
}

// Runs then once, after delay_ms, on the window found by label at that time. The source id is
// returned for the caller to keep and cancel.
guint AppCore::after_delay(const WindowRecord& record, guint delay_ms, void (*then)(AppCore&, WindowRecord&)) {
  struct Tag {
    std::weak_ptr<AppCore> core;
    std::string label;
    void (*then)(AppCore&, WindowRecord&);
  };
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer raw) -> gboolean {
        auto* tag = static_cast<Tag*>(raw);
        // The AppCore may be gone by then; the weak pointer turns that into no call.
        auto core = tag->core.lock();
        if (!core) return G_SOURCE_REMOVE;
        auto it = core->windows.find(tag->label);
        // A window closed meanwhile is skipped.
        if (it != core->windows.end()) tag->then(*core, it->second);
        return G_SOURCE_REMOVE;
      },
      new Tag{weak_from_this(), record.label, then}, [](gpointer raw) { delete static_cast<Tag*>(raw); });
}

void AppCore::page_needed(WindowRecord& record) {
  // The page is wanted now, so a pending rest is cancelled.
  if (record.rest_timer) {
    g_source_remove(record.rest_timer);
    record.rest_timer = 0;
  }
  // With no view a fresh page is attached; a crashed one is loaded again now, skipping any wait.
  if (!record.view) {
    attach_page(record);
  } else if (record.page_down) {
    reload_page(record);
  }
  // Loaded for a prompt that may never show the window (presence refused):
  // the page goes again after the usual while.
  if (!gtk_widget_get_visible(record.window)) window_hidden(record);
}

void AppCore::reload_page(WindowRecord& record) {
  // A delayed reload is no longer needed once this one starts.
  if (record.page_reload_timer) {
    g_source_remove(record.page_reload_timer);
    record.page_reload_timer = 0;
  }
  record.page_down = false;
  // Needs a view: every caller reaches this only while record.view is set.
  webkit_web_view_load_uri(record.view, record.reload_uri.c_str());
}

void AppCore::handle_script_message(WindowRecord& record, JSCValue* value,
                                    WebKitScriptMessageReply* reply) {
  // Each message gets its reply id first, so every path, now or later, answers through
  // finish_reply.
  std::uint64_t reply_id = next_reply++;
  // The reply and the JS context keep their references until finish_reply or teardown releases
  // them.
  replies[reply_id] = PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};

  // Our copy of the message's text is wiped before it is freed.
  gchar* raw_text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // A message that is not a string is parsed as empty text.
  auto parsed = bridge::parse_message(raw_text ? std::string_view(raw_text) : std::string_view());
  if (raw_text) {
    secure_zero(raw_text, std::strlen(raw_text));
    g_free(raw_text);
  }
  auto reject = [&](const std::string& text) { finish_reply(reply_id, bridge::reject_reply(text)); };
  // Index 1 of the result is the parse error's text.
  if (parsed.index() == 1) return reject(std::get<1>(parsed));
  auto& message = std::get<0>(parsed);
  const char* uri = webkit_web_view_get_uri(record.view);
  // Whether the document now in the view is ours, checked for each message because the document
  // may have changed since the last one.
  bool local = uri && asset_protocol::is_local_uri(uri);
  if (std::holds_alternative<bridge::DragMessage>(message)) {
    // Only our own page may move the window.
    if (local) begin_window_drag(record);
    // Always answered with null, whether or not the drag was allowed.
    finish_reply(reply_id, bridge::resolve_reply(nullptr));
    return;
  }
  if (std::holds_alternative<bridge::SealKeyMessage>(message)) {
    if (!local) return reject(not_allowed_by_acl("seal-key"));
    // The offer's id and public key go to the page, which names them in a later sealed message.
    auto offer = seal_keys.offer();
    if (!offer) return reject(offer.error());
    finish_reply(reply_id, bridge::resolve_reply(Json{{"id", offer->id}, {"key", offer->public_key}}));
    return;
  }
  if (auto* sealed = std::get_if<bridge::SealedMessage>(&message)) {
    if (!local) return reject(not_allowed_by_acl("sealed"));
    // Set before the open succeeds: any sealed message counts as a held secret, so a hidden page
    // is ended after the shorter delay.
    record.held_secret = true;
    auto opened = seal_keys.open(sealed->key_id, sealed->page_key, sealed->iv, sealed->data);
    if (!opened) return reject(opened.error());
    auto inner = bridge::parse_message(opened->view());
    // The opened text is cleared as soon as it has been parsed.
    opened->clear();
    if (inner.index() == 1) return reject(std::get<1>(inner));
    auto* invoke = std::get_if<bridge::InvokeMessage>(&std::get<0>(inner));
    // A sealed message may carry only an invoke.
    if (!invoke) return reject("invalid bridge message");
    route_invoke(record.label, local, std::move(invoke->command), std::move(invoke->args), reply_id);
    return;
  }
  // The only kind left is a plain invoke.
  auto& invoke = std::get<bridge::InvokeMessage>(message);
  route_invoke(record.label, local, std::move(invoke.command), std::move(invoke.args), reply_id);
}

void AppCore::route_invoke(const std::string& label, bool local, std::string command, Json args,
                           std::uint64_t reply_id) {
  auto reject = [&](const std::string& text) { finish_reply(reply_id, bridge::reject_reply(text)); };
  auto resolve = [&](const Json& value) { finish_reply(reply_id, bridge::resolve_reply(value)); };

  // Only our own page may call anything; the navigation policy keeps other
  // documents out of the window, this keeps them away from the program.
  if (!local) return reject(not_allowed_by_acl(command));

  // App commands go to dispatch; plugin commands pass the permission check and are handled below.
  if (!bridge::is_plugin_command(command)) {
    if (!dispatch) return reject("Command " + command + " not found");
    Invocation invocation{command, std::move(args), label};
    // Held here so that a throwing handler's text, not the dropped-responder
    // text, is what the page sees; a reply already given stays the only one.
    Responder responder = make_responder(reply_id, command);
    // An exception from the handler becomes a rejection. The responder keeps a second answer from
    // replacing one already given.
    try {
      dispatch(handle(), std::move(invocation), responder);
    } catch (const std::exception& failure) {
      responder.reject(failure.what());
    } catch (...) {
      responder.reject("Command " + command + " failed");
    }
    return;
  }

  // With no permission callback, every plugin command is refused.
  std::optional<std::string> refusal =
      config.plugin_permission
          ? config.plugin_permission(PermissionQuery{command, label, local})
          : std::optional<std::string>(not_allowed_by_acl(command));
  if (refusal) return reject(*refusal);

  if (command == bridge::kEventListen) {
    auto parsed = bridge::parse_listen_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    auto& listen = std::get<0>(parsed);
    // Ids count up from next_event_id and are never reused.
    std::uint64_t id = next_event_id++;
    listeners[id] = Listener{label, listen.event, listen.handler};
    // Resolved with the id that the page later passes to unlisten.
    resolve(id);
    // The page's function is registered before it asks to listen, so what the
    // handler emits now reaches it. Nothing may unwind into WebKit.
    if (listen_handler) {
      try {
        listen_handler(handle(), listen.event);
      } catch (...) {
      }
    }
    return;
  }
  if (command == bridge::kEventUnlisten) {
    auto parsed = bridge::parse_unlisten_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    auto& unlisten = std::get<0>(parsed);
    auto it = listeners.find(unlisten.event_id);
    // Removed only when the id, the window and the event all match. Otherwise nothing is removed,
    // and the reply is null either way.
    if (it != listeners.end() && it->second.window_label == label &&
        it->second.event == unlisten.event) {
      listeners.erase(it);
    }
    return resolve(nullptr);
  }
  if (command == bridge::kClipboardWriteText) {
    auto parsed = bridge::parse_write_text_args(args);
    if (parsed.index() == 1) return reject(std::get<1>(parsed));
    const std::string& text = std::get<0>(parsed).text;
    // The size is passed explicitly, so the text is copied as given, NUL bytes included.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    return resolve(nullptr);
  }
  reject("Command " + command + " not found");
}

void AppCore::finish_reply(std::uint64_t reply_id, const std::string& reply_text) {
  auto it = replies.find(reply_id);
  // An id already answered, or cleared by teardown, is ignored, so a later answer is dropped.
  if (it == replies.end()) return;
  // Copied out and erased before use, so the references are released once, here.
  PendingReply pending = it->second;
  replies.erase(it);
  // The text is returned as a string value in the page's own JS context.
  JSCValue* value = jsc_value_new_string(pending.context, reply_text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

namespace {
// Names one delivery, by window and evaluation number, so that a late result for a replaced page
// or a closed window is ignored.
struct EvaluationTag {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::uint64_t evaluation;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer raw) {
  // Owns the tag from here on; it is freed on every path.
  std::unique_ptr<EvaluationTag> tag(static_cast<EvaluationTag*>(raw));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  // A failed script counts the same as a finished one; only its completion matters.
  if (auto core = tag->core.lock()) core->evaluation_finished(tag->label, tag->evaluation);
}
}  // namespace

void AppCore::flush_events() {
  // One delivery at a time across all windows: while any window's evaluation runs, events stay in
  // the outbox.
  if (std::any_of(windows.begin(), windows.end(), [](const auto& entry) { return entry.second.evaluation != 0; })) {
    return;
  }
  // Takes every waiting event. An event with no listener in a window that has a view is not kept
  // for later.
  std::vector<WaitingEvent> waiting = outbox.take();
  std::map<std::string, std::vector<bridge::EventDelivery>> per_window;
  for (const auto& event : waiting) {
    for (const auto& [id, listener] : listeners) {
      auto window = windows.find(listener.window_label);
      if (listener.event != event.event || window == windows.end() || !window->second.view) continue;
      // An event with two listeners in one window gives two deliveries in that window's batch.
      per_window[listener.window_label].push_back({listener.handler, event.event, id, event.payload});
    }
  }
  for (const auto& [label, deliveries] : per_window) {
    WindowRecord& record = windows.at(label);
    std::string script = bridge::deliver_events_script(deliveries);
    // Numbered from next_evaluation; evaluation_finished matches this number before it clears it.
    record.evaluation = next_evaluation++;
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated,
                                        new EvaluationTag{weak_from_this(), label, record.evaluation});
  }
}

void AppCore::evaluation_finished(const std::string& label, std::uint64_t evaluation) {
  auto it = windows.find(label);
  // A stale finish (the page replaced, the window gone, or a newer delivery running) changes
  // nothing.
  if (it == windows.end() || it->second.evaluation != evaluation) return;
  it->second.evaluation = 0;
  flush_events();
}

void AppCore::begin_window_drag(WindowRecord& record) {
  GdkDisplay* display = gtk_widget_get_display(record.window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // No pointer device, no drag.
  if (!pointer) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Starts a window-manager move with button 1 at the pointer's root position.
  gtk_window_begin_move_drag(GTK_WINDOW(record.window), 1, x, y, gtk_get_current_event_time());
}

void AppCore::teardown() {
  // Set first, so the handlers that the destroys below run skip timers, event delivery, Destroyed
  // events and making windows again.
  tearing_down = true;
  queue.close();
  // Pending replies are released unanswered.
  for (auto& [id, pending] : replies) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  replies.clear();
  for (auto& pick : pickers) {
    if (pick->dialog) gtk_widget_destroy(pick->dialog);
    // Each picker is finished with nullopt after its dialog is destroyed.
    pick->finish(std::nullopt);
  }
  pickers.clear();
  tray.reset();
  // Collected first: each destroy runs on_destroy, which erases from windows while it would be
  // iterated.
  std::vector<GtkWidget*> open;
  for (auto& [label, record] : windows) open.push_back(record.window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
  windows.clear();
  {
    std::lock_guard lock(labels_mutex);
    window_labels.clear();
  }
  listeners.clear();
  // Released after every view has gone with its window.
  if (web_context) g_object_unref(web_context);
  web_context = nullptr;
  // Let WebKit hand its last writes (local storage) to its processes.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace vorlind::desktop::detail
