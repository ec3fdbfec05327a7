#pragma once
// The window's process: one GTK window with the WebKit view of the page, for
// as long as that page lives. It answers to the program over its WindowLink
// (window_protocol.h) and decides nothing about the page's messages; when
// its page's process dies, its window is destroyed from outside or the
// program asks it to quit, it says so and the process ends. The program
// starts a new one when the window is needed again, so nothing WebKit does
// can end the program. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/desktop/window_link.h"
#include "platform/desktop/window_protocol.h"

namespace vorlind::desktop {

class PageWindow {
 public:
  // Speaks over `link_socket`; run() turns GTK's loop until the window's
  // life is over, and answers the process's exit code.
  explicit PageWindow(UniqueFd link_socket);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  int run();

  // Signal handlers (public for the C callbacks).
  void on_frame(const Json& header, std::string_view body);
  void serve_asset(WebKitURISchemeRequest* request);
  void page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void window_event(std::string_view event);
  void page_committed();
  void uri_changed();
  void page_process_ended(bool by_crash);
  void destroyed_from_outside() { destroyed_from_outside_ = true; }
  void window_destroyed();
  void evaluated(std::uint64_t id);
  void picked(std::uint64_t id, GtkWidget* dialog, bool accepted);
  bool close_requested();

 private:
  void open(const window_protocol::WindowStart& start);
  // A new page: its own web context (whose process may load the library
  // that closes it, when its folder is trusted now) and view, at `uri`.
  void load(const std::string& uri);
  void make_web_context();
  void make_view(const std::string& uri);
  // The page is gone (its process ended): the view, its context and what
  // waited for them go; the window stays.
  void drop_page();
  void finish_asset(std::uint64_t id, const Json& header, std::string_view body);
  void finish_reply(std::uint64_t id, std::string_view text);
  void evaluate(std::uint64_t id, std::string_view script);
  void show(bool present);
  void begin_drag();
  void pick_folder(std::uint64_t id, const Json& header);
  // Says why (unless the program asked) and leaves the loop.
  void end(std::string_view why, bool reshow = false);

  std::unique_ptr<WindowLink> link_;
  std::optional<window_protocol::WindowStart> start_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  bool destroyed_from_outside_ = false;
  bool ending_ = false;
  int exit_code_ = 0;
  std::map<std::uint64_t, WebKitURISchemeRequest*> assets_;
  std::map<std::uint64_t, std::pair<WebKitScriptMessageReply*, JSCContext*>> replies_;
  std::map<std::uint64_t, GtkWidget*> pickers_;
  std::uint64_t next_id_ = 1;
  // Tells callbacks that outlive this object (script evaluations) it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlind::desktop
