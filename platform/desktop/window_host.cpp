// The program's side of the window's process: starting it when the window
// is needed, telling it what to show, serving its page's assets, and
// starting it again after it ended, however it ended. Main thread only.
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "platform/desktop/app_core.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/window_protocol.h"

namespace vorlind::desktop::detail {

namespace {

bool valid_identifier(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." && identifier.find('/') == std::string::npos;
}

// Runs `then` on the core after `delay_ms`, unless the program has gone by then.
guint after_delay(const std::shared_ptr<AppCore>& core, guint delay_ms, void (*then)(AppCore&)) {
  struct Tag {
    std::weak_ptr<AppCore> core;
    void (*then)(AppCore&);
  };
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer raw) -> gboolean {
        auto* tag = static_cast<Tag*>(raw);
        if (auto core = tag->core.lock()) tag->then(*core);
        return G_SOURCE_REMOVE;
      },
      new Tag{core, then}, [](gpointer raw) { delete static_cast<Tag*>(raw); });
}

void reap(GPid pid, gint status, gpointer) {
  if (WIFSIGNALED(status)) {
    g_printerr("vorlind: the window's process (%d) was ended by signal %d (%s)\n", static_cast<int>(pid),
               WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  g_spawn_close_pid(pid);
}

}  // namespace

Result<void, std::string> AppCore::prepare_window() {
  if (!valid_identifier(config.identifier)) {
    return unexpected("invalid application identifier \"" + config.identifier + "\"");
  }
  auto program = WindowProgram::open(config.window_program);
  if (!program) return unexpected(std::move(program).error());
  window_program = std::move(program).value();
  page_uri = asset_protocol::page_uri(config.window.url);
  resume_uri = page_uri;
  return {};
}

void AppCore::send_window(const Json& header, std::string_view body) {
  if (window && window->link) window->link->send(header, body);
}

void AppCore::ensure_window(bool show, bool present) {
  if (tearing_down || !window_program) return;
  if (window) {
    if (window->page == 0) start_page();
    if (show || present) {
      ++window->shows_under_way;
      send_window(Json{{"t", present ? "present" : "show"}});
    }
    return;
  }
  if (reload_timer) {
    g_source_remove(reload_timer);
    reload_timer = 0;
  }
  const char* name = g_get_prgname();
  auto started = window_program->start(name ? name : "vorlind");
  if (!started) {
    g_printerr("vorlind: the window cannot be shown: %s\n", started.error().c_str());
    return;
  }
  WindowProcess running;
  running.process = next_process++;
  running.pid = started->pid;
  running.page = next_page++;
  std::weak_ptr<AppCore> weak = weak_from_this();
  const std::uint64_t process = running.process;
  running.link = std::make_unique<WindowLink>(
      std::move(started->link),
      [weak, process](const Json& header, std::string_view body) {
        if (auto core = weak.lock()) core->window_frame(process, header, body);
      },
      [weak, process](const std::string&) {
        // Handled after the link's own work is done: the link goes with it.
        if (auto core = weak.lock()) {
          core->queue.post([weak, process] {
            if (auto core = weak.lock()) core->window_ended(process, "", false);
          });
        }
      });
  g_child_watch_add(started->pid, reap, nullptr);
  window = std::move(running);
  // Until the new page's process says otherwise.
  page_process_closed = false;

  window_protocol::WindowStart start;
  start.identifier = config.identifier;
  start.window = config.window;
  start.uri = resume_uri;
  start.bridge_script = bridge::script_sealing(config.bridge_script, config.sealed_arguments);
  start.extensions = config.web_process_extensions.string();
  start.show = show;
  start.present = present;
  send_window(window_protocol::to_json(start));
  if (!show && !present) arm_rest();
}

void AppCore::start_page() {
  window->page = next_page++;
  window->held_secret = false;
  window->evaluation = 0;
  page_process_closed = false;
  send_window(Json{{"t", "load"}, {"uri", resume_uri}});
}

void AppCore::show_window(bool present) {
  wanted_visible = true;
  wanted_present = present;
  cancel_rest();
  ensure_window(true, present);
}

void AppCore::hide_window() {
  wanted_visible = false;
  wanted_present = false;
  if (!window) return;
  send_window(Json{{"t", "hide"}});
  arm_rest();
}

void AppCore::load_page() {
  if (!window || window->page == 0) ensure_window(false, false);
  // Loaded for a prompt that may never show the window (presence refused):
  // the page goes again after the usual while.
  if (!wanted_visible) arm_rest();
}

void AppCore::window_frame(std::uint64_t process, const Json& header, std::string_view body) {
  if (!window || window->process != process) return;
  const std::uint64_t page = window->page;
  const std::string& kind = header["t"].get_ref<const std::string&>();
  auto id = [&header]() -> std::uint64_t {
    auto found = header.find("id");
    return found != header.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
  };
  if (kind == "message") return handle_page_message(page, id(), header.value("local", false), body);
  if (kind == "asset") return serve_asset(id(), body);
  if (kind == "evaluated") {
    if (window->evaluation == id()) {
      window->evaluation = 0;
      flush_events();
    }
    return;
  }
  if (kind == "committed") {
    // A new document: the old page's listeners and callbacks are gone, and
    // no evaluation for it holds back the events.
    std::erase_if(listeners, [page](const auto& entry) { return entry.second.page == page; });
    window->evaluation = 0;
    return flush_events();
  }
  if (kind == "uri") {
    // A page whose process has ended has no address: where it was stays.
    if (auto uri = header.value("uri", std::string()); !uri.empty()) current_uri = std::move(uri);
    return;
  }
  if (kind == "window") return window_event(header.value("event", std::string()));
  if (kind == "ready") {
    page_process_closed = header.value("closed", false);
    if (auto why = header.find("why"); why != header.end() && why->is_string()) {
      g_printerr("vorlind: the page's process loads no library: %s; other programs of the user can read what is "
                 "typed into the window (PINs included) from that process\n",
                 why->get_ref<const std::string&>().c_str());
    }
    return;
  }
  if (kind == "picked") {
    auto it = pickers.find(id());
    if (it == pickers.end()) return;
    std::optional<std::filesystem::path> folder;
    if (auto found = header.find("folder"); found != header.end() && found->is_string()) {
      folder = std::filesystem::path(found->get<std::string>());
    }
    it->second->finish(std::move(folder));
    pickers.erase(it);
    return;
  }
  if (kind == "page-ended") return page_crashed();
  if (kind == "showed") {
    if (window->shows_under_way > 0) --window->shows_under_way;
    return;
  }
  if (kind == "ended") {
    return window_ended(process, header.value("why", std::string()), header.value("reshow", false));
  }
}

void AppCore::window_event(std::string_view event) {
  if (event == "shown") {
    wanted_visible = true;
    return cancel_rest();
  }
  if (event == "hidden") {
    wanted_visible = false;
    return arm_rest();
  }
  WindowEvent::Kind kind;
  if (event == "close-requested") {
    kind = WindowEvent::Kind::CloseRequested;
  } else if (event == "focused") {
    kind = WindowEvent::Kind::Focused;
  } else if (event == "unfocused") {
    kind = WindowEvent::Kind::Unfocused;
  } else {
    return;  // "destroyed": its end follows
  }
  WindowEvent happened(kind);
  if (window_events) window_events(handle(), window_handle(), happened);
  // A close the program lets happen closes the window: its process ends,
  // and the window comes back when it is shown again.
  if (kind == WindowEvent::Kind::CloseRequested && !happened.close_prevented() && window) {
    wanted_visible = false;
    send_window(Json{{"t", "quit"}});
  }
}

void AppCore::page_crashed() {
  forget_page(window->page);
  window->page = 0;
  window->evaluation = 0;
  resume_uri = asset_protocol::reloaded_page_uri(page_uri, current_uri);
  if (!wanted_visible) {
    // Nothing to show: the window's process goes, and a new one comes when
    // the window is needed.
    g_printerr("vorlind: the page of window \"%s\" stopped (its web process ended); it is loaded again when the "
               "window is needed\n",
               config.window.label.c_str());
    send_window(Json{{"t", "quit"}});
    window_ended(window->process, window_protocol::kEndedQuit, false);
    return;
  }
  reload_when_due();
}

void AppCore::reload_when_due() {
  // Without a page the window would keep its last picture and answer no
  // click, while the program (agent, prompts) runs on: the page is always
  // loaded again. When it keeps ending (more than three times within a
  // minute each), the next loads wait a little longer each time, unless the
  // window is shown or a prompt needs the page first.
  constexpr int kReloadsAtOnce = 3;
  constexpr int kLongestPauseSeconds = 8;
  const std::string& label = config.window.label;
  const auto now = std::chrono::steady_clock::now();
  page_crashes = now - last_page_crash < std::chrono::minutes(1) ? page_crashes + 1 : 1;
  last_page_crash = now;
  const int over = page_crashes - kReloadsAtOnce;
  const int pause = over <= 0 ? 0 : std::min(kLongestPauseSeconds, 1 << std::min(over - 1, 4));
  if (pause == 0) {
    g_printerr("vorlind: the page of window \"%s\" stopped (its web process ended); loading it again\n",
               label.c_str());
    return ensure_window(true, false);
  }
  g_printerr("vorlind: the page of window \"%s\" stopped (its web process ended) %d times in a row; loading it "
             "again in %d s, or when the window is shown\n",
             label.c_str(), page_crashes, pause);
  if (reload_timer) g_source_remove(reload_timer);
  reload_timer = after_delay(shared_from_this(), static_cast<guint>(pause) * 1000, [](AppCore& core) {
    core.reload_timer = 0;
    if (core.wanted_visible) core.ensure_window(true, false);
  });
}

void AppCore::window_ended(std::uint64_t process, std::string_view why, bool reshow) {
  if (!window || window->process != process) return;
  const std::uint64_t page = window->page;
  const bool show_under_way = window->shows_under_way > 0;
  {
    // Destroyed once none of its link's work is under way.
    auto gone = std::make_shared<WindowProcess>(std::move(*window));
    window.reset();
    if (gone->rest_timer) g_source_remove(gone->rest_timer);
    gone->rest_timer = 0;
    queue.post([gone] {});
  }
  if (page != 0) forget_page(page);
  if (tearing_down) return;

  if (why == window_protocol::kEndedQuit) {
    if (page != 0) resume_uri = asset_protocol::resumed_page_uri(page_uri, current_uri);
    return;
  }
  if ((why == window_protocol::kEndedVanished && reshow) ||
      (why == window_protocol::kEndedDestroyed && show_under_way)) {
    // Its X window was destroyed just as it was to be shown: a new window
    // serves the request. Not reported as a destroyed window, so a prompt
    // that asks for the window now is shown in the new one, not refused.
    resume_uri = asset_protocol::resumed_page_uri(page_uri, current_uri);
    return ensure_window(true, wanted_present);
  }
  if (why == window_protocol::kEndedDestroyed) {
    resume_uri = asset_protocol::resumed_page_uri(page_uri, current_uri);
    wanted_visible = false;
    // The program goes on without the window; only an exit request ends it.
    if (window_events) {
      WindowEvent event(WindowEvent::Kind::Destroyed);
      window_events(handle(), window_handle(), event);
    }
    return;
  }
  // The window's process ended without a word: killed, or ended by WebKit
  // (which ends it when a page's process dies as it starts). The program
  // goes on, and the window comes back with its page where it was.
  resume_uri = asset_protocol::reloaded_page_uri(page_uri, current_uri);
  if (!wanted_visible) {
    g_printerr("vorlind: the window's process ended; the window is made again when it is needed\n");
    return;
  }
  reload_when_due();
}

void AppCore::arm_rest() {
  if (!window || tearing_down) return;
  if (window->rest_timer) g_source_remove(window->rest_timer);
  // A page that has held a secret (a typed PIN) goes soon; an idle one
  // after a while, so a window opened again soon needs no new process.
  const guint delay_ms = window->held_secret ? config.page_rest_after_secret_ms : config.page_rest_ms;
  window->rest_timer = after_delay(shared_from_this(), delay_ms, [](AppCore& core) {
    if (core.window) core.window->rest_timer = 0;
    core.end_window_for_rest();
  });
}

void AppCore::cancel_rest() {
  if (window && window->rest_timer) {
    g_source_remove(window->rest_timer);
    window->rest_timer = 0;
  }
}

void AppCore::end_window_for_rest() {
  if (!window || wanted_visible || tearing_down) return;
  send_window(Json{{"t", "quit"}});
  g_printerr("vorlind: the page of window \"%s\" was ended while the window is hidden\n", config.window.label.c_str());
  window_ended(window->process, window_protocol::kEndedQuit, false);
  // What the page's work left in this process goes back to the system, not
  // kept for a page that may not come back today.
  g_timeout_add_seconds(5, [](gpointer) -> gboolean {
    ::malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void AppCore::serve_asset(std::uint64_t id, std::string_view uri) {
  auto path = asset_protocol::asset_path(uri);
  std::optional<Asset> asset;
  if (path && config.assets) asset = config.assets(*path);
  if (!asset) {
    return send_window(Json{{"t", "asset"}, {"id", id}, {"status", 404}, {"type", "text/plain"}}, "not found");
  }
  std::string type = asset->content_type.empty() ? asset_protocol::content_type_for(*path) : asset->content_type;
  Json header{{"t", "asset"}, {"id", id}, {"status", 200}, {"type", type}};
  if (asset_protocol::is_html(type)) header["policy"] = config.content_security_policy;
  send_window(header, asset->bytes);
}

void AppCore::pick_folder(FolderPickerOptions options, std::shared_ptr<FolderPick> pick) {
  if (!window) return pick->finish(std::nullopt);
  const std::uint64_t id = next_pick++;
  pickers[id] = pick;
  Json header{{"t", "pick"}, {"id", id}, {"title", options.title}};
  if (options.start) header["start"] = options.start->string();
  send_window(header);
}

void AppCore::teardown() {
  tearing_down = true;
  queue.close();
  if (reload_timer) g_source_remove(reload_timer);
  reload_timer = 0;
  if (window) {
    // The window's process is asked to end (its page hands its last writes,
    // local storage, to WebKit), and made to after a moment.
    const pid_t pid = window->pid;
    send_window(Json{{"t", "quit"}});
    if (window->link) window->link->flush(500);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    window_ended(window->process, window_protocol::kEndedQuit, false);
  }
  for (auto& [id, pick] : pickers) pick->finish(std::nullopt);
  pickers.clear();
  tray.reset();
  listeners.clear();
}

}  // namespace vorlind::desktop::detail
