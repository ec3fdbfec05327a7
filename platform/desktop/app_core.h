#pragma once
// Internal: the state behind Application and its handles. Members marked
// "main thread" are touched only by the thread that runs the event loop.
#include "platform/desktop/application.h"
#include "platform/desktop/main_queue.h"
#include "platform/desktop/sealed_message.h"
#include "platform/desktop/tray.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace vorlind::desktop {



namespace detail {

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  // Its X window went without a close request.
  bool destroyed_from_outside = false;
  // The event script evaluation under way in its page (0: none): the next
  // batch waits for it, so the page never has more than one to work on.
  std::uint64_t evaluation = 0;
  // The address the window was opened with (the page's start).
  std::string page_uri;
  // When the page's process last ended by itself, and how often in a row
  // within a minute of the one before.
  std::chrono::steady_clock::time_point last_page_crash{};
  int page_crashes = 0;
  // The page's process has ended and the page is not loaded yet; a timer
  // (0: none) loads it after a pause when it kept ending. The address to
  // load is taken when it ends: the view forgets it soon after.
  bool page_down = false;
  std::string reload_uri;
  // Where the page comes back after it was ended at rest (its view kept).
  std::string resume_uri;
  // The page has carried a secret (a sealed message) since it was loaded.
  bool held_secret = false;
  // Ends the page while the window stays hidden (0: none).
  guint rest_timer = 0;
  guint page_reload_timer = 0;
};

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

struct Listener {
  std::string window_label;
  std::string event;
  std::int64_t handler = 0;
};

// One folder picker waiting for the user.
struct FolderPick {
  std::promise<std::optional<std::filesystem::path>> answer;
  bool answered = false;
  GtkWidget* dialog = nullptr;
  void finish(std::optional<std::filesystem::path> folder) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(folder));
  }
  // A pick whose task was dropped unrun (the loop ended) still answers its
  // waiting thread, with no folder.
  ~FolderPick() { finish(std::nullopt); }
};

struct ReplySlot {
  std::weak_ptr<AppCore> core;
  std::uint64_t reply_id = 0;
  std::string command;
  std::atomic<bool> answered{false};
  void answer(std::string reply_text);
  ~ReplySlot();
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppCore(DesktopConfig config, RuntimeOptions runtime_options)
      : config(std::move(config)), runtime_options(runtime_options), window_labels{this->config.window.label} {}
  ~AppCore();

  DesktopConfig config;
  RuntimeOptions runtime_options;
  CommandDispatch dispatch;
  SetupStep setup;
  WindowEventHandler window_events;
  ListenHandler listen_handler;

  MainQueue queue;
  EventOutbox outbox{config.events};
  std::atomic<bool> started{false};
  // Set by run() before anything can ask; an id no thread has until then.
  std::atomic<std::thread::id> main_thread{};

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  mutable std::mutex runtime_mutex;
  std::unique_ptr<Runtime> runtime;

  // Labels of the windows, for lookups from any thread: the configured
  // window's from the start (it is made again when it was destroyed), and
  // any other while it is open.
  mutable std::mutex labels_mutex;
  std::set<std::string> window_labels;

  // Main thread.
  std::map<std::string, WindowRecord> windows;
  // One web context for every window the application opens (one set of web
  // processes, one local storage), made with the first.
  WebKitWebContext* web_context = nullptr;
  // Set once the web context was given the folder of the library that
  // closes its processes to the user's other programs (read from any thread).
  std::atomic<bool> page_process_closed{false};
  bool tearing_down = false;
  std::map<std::uint64_t, PendingReply> replies;
  std::uint64_t next_reply = 1;
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_event_id = 1;
  std::uint64_t next_evaluation = 1;
  SealKeys seal_keys;
  std::unique_ptr<Tray> tray;
  std::vector<std::shared_ptr<FolderPick>> pickers;
  bool loop_running = false;
  int exit_code = 0;
  std::optional<std::string> fatal;

  AppHandle handle() { return AppHandle(weak_from_this()); }
  WindowHandle window_handle(const std::string& label) {
    return WindowHandle(weak_from_this(), label);
  }
  bool on_main_thread() const {
    return std::this_thread::get_id() == main_thread.load();
  }
  // Runs now when on the main thread, else queues.
  bool on_main(std::function<void()> task);
  void quit_loop(int code);

  // Main thread: windows and the page.
  Result<void, std::string> open_window(const WindowConfig& definition);
  // The web context (one set of web processes) every page is made in.
  Result<void, std::string> ensure_web_context();
  // Gives the window a new view with its page, where the page was.
  void attach_page(WindowRecord& record);
  // Ends the window's page and its processes (the network process too once
  // no page is left); attach_page brings it back.
  void end_page(WindowRecord& record);
  // The window was hidden: its page is ended after a while (soon when it
  // has carried a secret), unless it is shown again first.
  void window_hidden(WindowRecord& record);
  // Names the configured extensions folder to the new web context, once it
  // is found trusted; says on standard error when it is not.
  void load_web_process_extensions();
  // The window with this label; the configured window is opened again when
  // it is gone (nothing when that fails, reported on standard error).
  WindowRecord* window_for_request(const std::string& label);
  // A destroyed window: its record and listeners go; one destroyed from
  // outside is reported to the window-event handler.
  void forget_window(const std::string& label);
  // The page's web process ended by itself: its listeners go with it, and
  // the page is loaded again, at once or after a pause when it keeps ending.
  void page_process_ended(WindowRecord& record, bool by_crash);
  // Loads a page that was ended or whose process has ended now (the window
  // is shown, a prompt needs it); nothing when the page is up.
  void page_needed(WindowRecord& record);
  // Runs `then` on the window's record after `delay_ms` on the main thread,
  // unless the program or the window has gone by then; the timer's source.
  guint after_delay(const WindowRecord& record, guint delay_ms, void (*then)(AppCore&, WindowRecord&));
  // Loads the page again where it was when its process ended (its view),
  // saying in it that it had to be reloaded.
  void reload_page(WindowRecord& record);
  void handle_script_message(WindowRecord& record, JSCValue* value,
                             WebKitScriptMessageReply* reply);
  void route_invoke(const std::string& label, bool local, std::string command, Json args,
                    std::uint64_t reply_id);
  void finish_reply(std::uint64_t reply_id, const std::string& reply_text);
  // Hands every waiting event to the pages in one evaluation per window,
  // unless one is still under way (its end flushes again).
  void flush_events();
  void evaluation_finished(const std::string& label, std::uint64_t evaluation);
  void begin_window_drag(WindowRecord& record);
  void show_folder_picker(FolderPickerOptions options, std::shared_ptr<FolderPick> pick);
  void teardown();

  Responder make_responder(std::uint64_t reply_id, std::string command) {
    auto slot = std::make_shared<ReplySlot>();
    slot->core = weak_from_this();
    slot->reply_id = reply_id;
    slot->command = std::move(command);
    return Responder(std::move(slot));
  }
};

}  // namespace detail
}  // namespace vorlind::desktop
