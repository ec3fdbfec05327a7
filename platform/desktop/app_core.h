#pragma once
// Internal: the state behind Application and its handles. Members marked
// "main thread" are touched only by the thread that runs the event loop.
//
// The window and its page live in a process of their own (window_protocol.h),
// which this side starts when the window is needed and supervises: whatever
// ends that process (its page's process dying at any moment, its window
// destroyed from outside, a rest while hidden), the program goes on, and a
// new one is started when the window is shown or a prompt needs the page.
#include "platform/desktop/application.h"
#include "platform/desktop/main_queue.h"
#include "platform/desktop/sealed_message.h"
#include "platform/desktop/tray.h"
#include "platform/desktop/window_link.h"
#include "platform/desktop/window_spawn.h"

#include <gtk/gtk.h>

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

struct Listener {
  std::uint64_t page = 0;  // the page (window process) that registered it
  std::string event;
  std::int64_t handler = 0;
};

// One folder picker waiting for the user.
struct FolderPick {
  std::promise<std::optional<std::filesystem::path>> answer;
  bool answered = false;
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
  std::uint64_t page = 0;
  std::uint64_t reply_id = 0;
  std::string command;
  std::atomic<bool> answered{false};
  void answer(std::string reply_text);
  ~ReplySlot();
};

// The running window process and its page, as this side knows them.
struct WindowProcess {
  std::uint64_t process = 0;  // counts window processes: its link's frames name it
  pid_t pid = -1;
  std::unique_ptr<WindowLink> link;
  // Counts pages: replies and listeners name theirs. 0 while the page is
  // down (its web process ended and the page is not loaded again yet).
  std::uint64_t page = 0;
  // The page has carried a secret (a sealed message) since it was loaded.
  bool held_secret = false;
  // The event script evaluation under way in the page (0: none): the next
  // batch waits for it, so the page never has more than one to work on.
  std::uint64_t evaluation = 0;
  // Ends the process while the window stays hidden (0: none).
  guint rest_timer = 0;
  // Requests to show the window that it has not carried out yet: a window
  // destroyed from outside meanwhile is made again for them.
  int shows_under_way = 0;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppCore(DesktopConfig config, RuntimeOptions runtime_options)
      : config(std::move(config)), runtime_options(runtime_options) {}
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

  // Whether the current page's process loads the library that closes it to
  // the user's other programs, as its window process found (read from any
  // thread; each new page sets it before it can ask).
  std::atomic<bool> page_process_closed{false};

  // Main thread.
  // The window's program, pinned when the application starts.
  std::optional<WindowProgram> window_program;
  std::optional<WindowProcess> window;
  std::uint64_t next_process = 1;
  std::uint64_t next_page = 1;
  // Where the next page starts: its start address, or where the last one
  // was (its view), marked when it ended by a crash.
  std::string page_uri;
  std::string resume_uri;
  std::string current_uri;
  // The window is meant to be on screen: a page that ends meanwhile is
  // started again at once (or after a pause when it keeps ending).
  bool wanted_visible = false;
  bool wanted_present = false;
  std::chrono::steady_clock::time_point last_page_crash{};
  int page_crashes = 0;
  guint reload_timer = 0;
  bool tearing_down = false;
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_event_id = 1;
  std::uint64_t next_evaluation = 1;
  SealKeys seal_keys;
  std::unique_ptr<Tray> tray;
  std::map<std::uint64_t, std::shared_ptr<FolderPick>> pickers;
  std::uint64_t next_pick = 1;
  bool loop_running = false;
  int exit_code = 0;
  std::optional<std::string> fatal;

  AppHandle handle() { return AppHandle(weak_from_this()); }
  WindowHandle window_handle() { return WindowHandle(weak_from_this(), config.window.label); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread.load(); }
  // Runs now when on the main thread, else queues.
  bool on_main(std::function<void()> task);
  void quit_loop(int code);

  // Main thread: the window's process.
  // Pins the window's program; an error when it cannot be found.
  Result<void, std::string> prepare_window();
  // The window and its page, started when there is none (or loaded again
  // when the page is down), then shown when asked.
  void ensure_window(bool show, bool present);
  void show_window(bool present);
  void hide_window();
  void load_page();
  // Sends a frame to the running window process (nothing when there is none).
  void send_window(const Json& header, std::string_view body = {});
  void window_frame(std::uint64_t process, const Json& header, std::string_view body);
  void window_event(std::string_view event);
  // A new page in the running window process, where the last one was.
  void start_page();
  // The page's web process ended by itself: the window stays, and the page
  // is loaded again while the window is meant to be seen.
  void page_crashed();
  // The window process has ended (its frame said why, or its link broke:
  // killed, or ended by WebKit).
  void window_ended(std::uint64_t process, std::string_view why, bool reshow);
  // Loads the page again now, or after a pause when it keeps ending.
  void reload_when_due();
  // A hidden window's process ends after a while (soon when its page has
  // carried a secret), unless it is shown again first.
  void arm_rest();
  void cancel_rest();
  void end_window_for_rest();
  void serve_asset(std::uint64_t id, std::string_view uri);

  // Main thread: the page's messages and events.
  void handle_page_message(std::uint64_t page, std::uint64_t reply_id, bool local, std::string_view text);
  void route_invoke(std::uint64_t page, bool local, std::string command, Json args, std::uint64_t reply_id);
  void finish_reply(std::uint64_t page, std::uint64_t reply_id, const std::string& reply_text);
  void forget_page(std::uint64_t page);
  // Hands every waiting event to the page in one evaluation, unless one is
  // still under way (its end flushes again).
  void flush_events();
  void pick_folder(FolderPickerOptions options, std::shared_ptr<FolderPick> pick);
  void teardown();

  Responder make_responder(std::uint64_t page, std::uint64_t reply_id, std::string command) {
    auto slot = std::make_shared<ReplySlot>();
    slot->core = weak_from_this();
    slot->page = page;
    slot->reply_id = reply_id;
    slot->command = std::move(command);
    return Responder(std::move(slot));
  }
};

}  // namespace detail
}  // namespace vorlind::desktop
