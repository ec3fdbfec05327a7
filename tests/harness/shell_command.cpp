/*
 * Runs the application's shell without a window, reading one JSON line per command or script from
 * standard input and writing one JSON line per reply, event or window request to standard output.
 * A reader thread posts each input line to MainQueue, whose run() on the calling thread stands in
 * for the program's event loop. There, handle_line either runs a named script handler or
 * dispatches a page command through the shell's command table. Task commands run on a worker pool
 * through FakeShellApp and are counted by TaskCounter, so the end of input waits for their replies
 * before the queue stops and the agent thread and pools are joined.
 */
#include "tests/harness/shell_command.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "activity/activity_entry.h"
#include "agent/accept_loop.h"
#include "shell/agent_startup.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/dispatch.h"
#include "shell/shell_hooks.h"
#include "shell/startup.h"
#include "platform/presence/polkit_presence_verifier.h"
#include "shell/window_events.h"
#include "tests/support/scripted_presence.h"

namespace vorlind::harness {

const char* const kShellUsage =
    "vorlind-harness shell [--socket PATH] [--no-agent] [--presence scripted|polkit]\n"
    "                      [--presence-timeout-ms N] [--pin-timeout-ms N] [--help]\n"
    "  --presence polkit asks the system's polkit (DBUS_SYSTEM_BUS_ADDRESS) as the\n"
    "  program does; scripted (the default) answers as the presence script says and\n"
    "  is not available until scripted. --presence-timeout-ms and --pin-timeout-ms\n"
    "  shorten the deadlines of the presence check and of the PIN prompt (120 s).\n"
    "  The shell without a window: one JSON line per command on stdin, one per\n"
    "  reply or event on stdout. Input lines:\n"
    "    {\"cmd\":NAME,\"args\":{...},\"id\":ANY}   a page command\n"
    "    {\"script\":\"picker\",\"folder\":PATH|null}  next folder-picker answer\n"
    "    {\"script\":\"start-agent\"}                 start the agent (after --no-agent)\n"
    "    {\"script\":\"advance-clock\",\"seconds\":N}  move the throttle's monotonic clock on\n"
    "    {\"script\":\"record\",\"event\":{...}}        record_activity with this event\n"
    "    {\"script\":\"presence\",\"available\":B,\"result\":R}  presence answers from now on;\n"
    "                                 R: verified, canceled, failed, retries-exhausted, ...,\n"
    "                                 or wait (until the client hangs up or the\n"
    "                                 presence deadline passes)\n"
    "    {\"script\":\"close-window\"}               the window-close handler (answers waiting prompts)\n"
    "    {\"script\":\"sync\"}                        wait for running tasks, print {\"synced\":true}\n";

namespace {

namespace fs = std::filesystem;
using shell::Json;

// One JSON object per line on standard output, whole lines only.
class LineWriter {
 public:
  // Each line is built in full before the lock, then written and flushed under it, so lines from
  // the main queue, task workers and agent threads never interleave.
  void write(const Json& line) {
    std::string text = dump_compact_json(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// The harness's main thread: runs posted tasks in order, as the program's
// event loop does.
class MainQueue {
 public:
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    // After stop() no new task is queued, and false goes back to the caller; run_on_main passes it
    // on.
    if (stopped_) return false;
    tasks_.push_back(std::move(task));
    changed_.notify_all();
    return true;
  }
  // Runs tasks until stop() and the queue is empty.
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !tasks_.empty(); });
        // The queue can be empty here only once stopped, so tasks posted before stop() still run
        // before run() returns.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs outside the lock, so a task may post further tasks without deadlocking.
      task();
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

// Counts running task commands so the end of input can wait for them.
class TaskCounter {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    --running_;
    // Notifies on every end; waiters check for zero themselves.
    idle_.notify_all();
  }
  bool wait_idle(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns false if tasks are still running when the timeout ends; both callers here go on
    // either way.
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Scripted folder-picker answers, used in order. A pick with none scripted
// waits for one (the test may script it after starting the command).
class PickerScript {
 public:
  void push(std::optional<fs::path> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  std::optional<fs::path> next() {
    std::unique_lock lock(mutex_);
    // After 30 seconds with nothing scripted it returns nullopt, the same answer a scripted null
    // gives.
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !answers_.empty(); })) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::optional<fs::path>> answers_;
};

// The application as the shell sees it, without GTK: events and window
// requests become output lines, tasks run on the harness's worker pool.
class FakeShellApp final : public shell::ShellApp {
 public:
  FakeShellApp(LineWriter& out, MainQueue& main, asio::thread_pool& tasks, PickerScript& picker)
      : out_(out), main_(main), tasks_(tasks), picker_(picker) {}

  void emit(std::string_view event, const Json& payload) const override {
    out_.write(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  // Returns false once the main queue has stopped, so late work posted from other threads is
  // refused rather than queued.
  bool run_on_main(std::function<void()> task) const override { return main_.post(std::move(task)); }
  bool show_main_window() const override {
    out_.write(Json{{"app", "show_main_window"}});
    return true;
  }
  bool focus_main_window() const override {
    out_.write(Json{{"app", "focus_main_window"}});
    return true;
  }
  void spawn_task(std::function<void()> job) const override { asio::post(tasks_, std::move(job)); }
  bool exit(int code) const override {
    out_.write(Json{{"app", "exit"}, {"code", code}});
    return true;
  }
  // Announces the request as an output line, then blocks the calling thread on the picker script
  // until it has an answer.
  std::optional<fs::path> pick_folder(std::string title, std::optional<fs::path> start) const override {
    out_.write(Json{{"app", "pick_folder"},
                    {"title", title},
                    {"start", start ? Json(start->string()) : Json(nullptr)}});
    return picker_.next();
  }

 private:
  LineWriter& out_;
  MainQueue& main_;
  asio::thread_pool& tasks_;
  PickerScript& picker_;
};

std::optional<std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An ActivityEvent from a script line's "event" object.
ActivityEvent event_from_json(const Json& json) {
  ActivityEvent event;
  // Missing or non-string fields fall back to defaults: kind "sign", client "test-client", result
  // "ok"; the optional fields stay empty.
  event.kind = optional_text(json, "kind").value_or("sign");
  event.key_id = optional_text(json, "key_id");
  event.key_name = optional_text(json, "key_name");
  event.client = optional_text(json, "client").value_or("test-client");
  event.client_path = optional_text(json, "client_path");
  auto pid = json.find("client_pid");
  // Only an unsigned JSON number sets the PID; a negative number or a string leaves it unset.
  if (pid != json.end() && pid->is_number_unsigned()) event.client_pid = pid->get<std::uint32_t>();
  event.client_executable = optional_text(json, "client_executable");
  event.result = optional_text(json, "result").value_or("ok");
  return event;
}

struct ShellOptions {
  std::string socket_path;
  bool start_agent = true;
  bool polkit_presence = false;
  std::optional<std::chrono::milliseconds> presence_timeout;
  std::optional<std::chrono::milliseconds> pin_timeout;
};

class ShellHarness {
 public:
  ShellHarness(ShellOptions options, std::shared_ptr<shell::AppState> state)
      : options_(std::move(options)), state_(std::move(state)) {
    app_ = std::make_shared<FakeShellApp>(out_, main_, task_pool_, picker_);
    // The clock adds the shared offset to the steady clock, so advance-clock with seconds 1.5
    // moves every later reading 1,500,000,000 ns on; the lambda holds its own reference to the
    // offset.
    state_->activity_log->monotonic_clock = [offset = clock_offset_] {
      return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load());
    };
    // Records what the "record" script gives, as the agent's own hooks do
    // (it never asks for approval).
    hooks_ = std::make_shared<shell::ShellAgentHooks>(app_, state_);
    install_scripts();
  }

  int run() {
    if (options_.start_agent) start_agent();
    // Reading runs on its own thread, so main_.run() below can execute the posted lines in order
    // while input is still arriving.
    std::thread reader([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        main_.post([this, line] { handle_line(line); });
      }
      // After the last line has run: let running task commands answer
      // (they may still post to main), then end the main queue.
      main_.post([this] {
        // The wait runs on a separate thread because task replies may still post work to the main
        // queue, which must keep running until stop().
        finisher_ = std::thread([this] {
          tasks_.wait_idle(std::chrono::seconds(120));
          main_.stop();
        });
      });
    });
    main_.run();
    reader.join();
    if (finisher_.joinable()) finisher_.join();
    // Teardown after the main queue has ended: stop the agent's context, join its thread if
    // start_agent ran, then join both pools.
    agent_io_.stop();
    if (agent_thread_.joinable()) agent_thread_.join();
    task_pool_.join();
    blocking_pool_.join();
    return 0;
  }

 private:
  // The approval prompt's settings. No presence verifier: every approval is
  // denied. Approval scripts (presence answers) plug a scripted verifier in
  // here.
  shell::ApprovalSettings approval_settings() {
    shell::ApprovalSettings settings;
    if (options_.polkit_presence) {
      settings.presence = std::make_shared<presence::PolkitPresenceVerifier>();
    } else {
      // The scripted verifier is shared, so presence lines given after the agent starts still
      // change its answers.
      settings.presence = presence_;
    }
    if (options_.presence_timeout) settings.presence_timeout = *options_.presence_timeout;
    if (options_.pin_timeout) settings.pin_timeout = *options_.pin_timeout;
    return settings;
  }

  // Script lines: {"script": NAME, ...}. Add a handler here for a new one
  // (the approval work adds "presence").
  void install_scripts() {
    scripts_["picker"] = [this](const Json& line) {
      auto folder = line.find("folder");
      if (folder == line.end() || folder->is_null()) {
        picker_.push(std::nullopt);
      } else if (folder->is_string()) {
        picker_.push(fs::path(folder->get<std::string>()));
      } else {
        out_.write(Json{{"harness_error", "picker: folder must be a string or null"}});
      }
    };
    scripts_["start-agent"] = [this](const Json&) { start_agent(); };
    scripts_["advance-clock"] = [this](const Json& line) {
      // A missing seconds field advances nothing; the seconds are converted to whole nanoseconds
      // by truncation.
      double seconds = line.value("seconds", 0.0);
      clock_offset_->fetch_add(static_cast<std::int64_t>(seconds * 1e9));
    };
    scripts_["record"] = [this](const Json& line) {
      Json event = line.value("event", Json::object());
      hooks_->record_activity(event_from_json(event));
    };
    scripts_["presence"] = [this](const Json& line) {
      auto available = line.find("available");
      auto result = line.find("result");
      if (available == line.end() || !available->is_boolean() || result == line.end() || !result->is_string()) {
        out_.write(Json{{"harness_error", "presence: needs \"available\" (bool) and \"result\" (string)"}});
        return;
      }
      const std::string name = result->get<std::string>();
      if (name == "wait") {
        // "wait" scripts Canceled with the third argument set, the form the usage text describes
        // as waiting until the client hangs up or the presence deadline passes.
        presence_->script(available->get<bool>(), presence::Verification::Canceled, true);
      } else if (auto verification = testing::ScriptedPresence::parse_result(name)) {
        presence_->script(available->get<bool>(), *verification);
      } else {
        out_.write(Json{{"harness_error", "presence: unknown result " + name}});
      }
    };
    scripts_["close-window"] = [this](const Json&) { shell::answer_pending_prompts(*state_); };
    scripts_["sync"] = [this](const Json&) {
      // Blocks the main queue for up to 120 s until no task command is running, then reports
      // synced whether or not the wait succeeded.
      tasks_.wait_idle(std::chrono::seconds(120));
      out_.write(Json{{"synced", true}});
    };
  }

  void start_agent() {
    // Guarded, so start-agent does nothing when the agent is already running, including when
    // --no-agent was not given.
    if (agent_started_) return;
    agent_started_ = true;
    AcceptLoopOptions loop;
    // Retries a busy or failed socket path after 200 ms.
    loop.retry_delay = std::chrono::milliseconds(200);
    shell::start_agent(app_, state_, shell::AgentExecutors{agent_io_.get_executor(), blocking_pool_.get_executor()},
                       approval_settings(), loop);
    // The agent's io runs on a thread of its own; run() joins it after stopping the context.
    agent_thread_ = std::thread([this] { agent_io_.run(); });
  }

  void handle_line(const std::string& line) {
    // Blank lines, including those holding only a carriage return, are skipped without output.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    // Parses without exceptions: bad JSON comes back discarded and is reported as a harness_error
    // line instead of ending the run.
    Json input = Json::parse(line, nullptr, false);
    if (input.is_discarded() || !input.is_object()) {
      out_.write(Json{{"harness_error", "not a JSON object: " + line}});
      return;
    }
    // A line with both script and cmd is treated as a script; a non-string script name becomes
    // empty and is reported as unknown.
    if (input.contains("script")) {
      std::string name = input["script"].is_string() ? input["script"].get<std::string>() : "";
      auto script = scripts_.find(name);
      if (script == scripts_.end()) {
        out_.write(Json{{"harness_error", "unknown script " + name}});
        return;
      }
      script->second(input);
      return;
    }
    if (!input.contains("cmd") || !input["cmd"].is_string()) {
      out_.write(Json{{"harness_error", "a line needs \"cmd\" or \"script\""}});
      return;
    }
    std::string command = input["cmd"].get<std::string>();
    Json args = input.contains("args") ? std::move(input["args"]) : Json::object();
    std::optional<Json> id;
    if (input.contains("id")) id = input["id"];
    const bool task = is_task(command);
    // Counted before dispatch because the reply, which lowers the count, may run on a worker
    // before dispatch_command returns.
    if (task) tasks_.begin();
    // Copies the id, so the reply may run after this line's handling has returned; the reply
    // carries id only when the input had one.
    auto reply = [this, id, task](shell::CommandResult result) {
      Json line = Json::object();
      if (id) line["id"] = *id;
      if (result.ok()) {
        line["ok"] = std::move(result.value());
      } else {
        line["error"] = std::move(result.error());
      }
      out_.write(line);
      if (task) tasks_.end();
    };
    shell::CommandContext context{app_, state_};
    if (!shell::dispatch_command(context, command, std::move(args), reply)) {
      // Dispatch did not take the command, so the reply will never run: the count is lowered here,
      // and a not-found error is written with the same id.
      if (task) tasks_.end();
      Json line = Json::object();
      if (id) line["id"] = *id;
      line["error"] = "Command " + command + " not found";
      out_.write(line);
    }
  }

  static bool is_task(const std::string& command) {
    const shell::CommandSpec* spec = shell::find_command(command);
    // A command missing from the table is never a task.
    return spec != nullptr && spec->runs == shell::CommandRuns::Task;
  }

  ShellOptions options_;
  LineWriter out_;
  MainQueue main_;
  TaskCounter tasks_;
  PickerScript picker_;
  asio::thread_pool task_pool_{2};
  asio::thread_pool blocking_pool_{4};
  asio::io_context agent_io_;
  std::thread agent_thread_;
  std::thread finisher_;
  bool agent_started_ = false;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<FakeShellApp> app_;
  std::shared_ptr<shell::AppState> state_;
  std::shared_ptr<testing::ScriptedPresence> presence_ = std::make_shared<testing::ScriptedPresence>();
  std::shared_ptr<shell::ShellAgentHooks> hooks_;
  std::map<std::string, std::function<void(const Json&)>> scripts_;
};

// A whole non-negative number of milliseconds.
std::optional<std::chrono::milliseconds> parse_millis(const std::string& text) {
  // Uses long long and the same whole-number rule as the serve parser: "250" gives 250 ms, while
  // "-5" and "soon" are rejected.
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

bool is_shell_command(std::string_view command) { return command == "shell"; }

int run_shell_command(const std::vector<std::string>& args) {
  ShellOptions options;
  auto usage_error = [](const std::string& text) {
    std::cerr << "vorlind-harness shell: " << text << "\n\n" << kShellUsage;
    return 2;
  };
  // A flag whose value is missing, or --presence with a value other than polkit or scripted, falls
  // to the unknown-argument branch: "--presence maybe" reports --presence.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const bool has_value = i + 1 < args.size();
    if (flag == "--help" || flag == "-h") {
      // Help answers at once on standard output with exit 0, but only if no earlier argument has
      // already failed.
      std::cout << kShellUsage;
      return 0;
    } else if (flag == "--socket" && has_value) {
      options.socket_path = args[++i];
    } else if (flag == "--presence" && has_value && (args[i + 1] == "polkit" || args[i + 1] == "scripted")) {
      options.polkit_presence = args[++i] == "polkit";
    } else if ((flag == "--presence-timeout-ms" || flag == "--pin-timeout-ms") && has_value) {
      auto millis = parse_millis(args[++i]);
      if (!millis) return usage_error(flag + " needs a number of milliseconds");
      (flag == "--pin-timeout-ms" ? options.pin_timeout : options.presence_timeout) = *millis;
    } else if (flag == "--no-agent") {
      options.start_agent = false;
    } else {
      return usage_error("unknown argument " + flag);
    }
  }
  // The shell starts as the program's does, on the real key store and in the
  // user's data folder.
  shell::StartUpSeams seams;
  // Without --socket, the start-up seams keep their own socket path.
  if (!options.socket_path.empty()) seams.socket_path = options.socket_path;
  auto state = shell::start_up(seams);
  if (!state) {
    // A failed start-up exits 1, unlike the usage errors, which exit 2.
    std::cerr << "vorlind-harness shell: " << state.error().line() << "\n";
    return 1;
  }
  ShellHarness harness(std::move(options), std::move(state).value());
  return harness.run();
}

}  // namespace vorlind::harness
