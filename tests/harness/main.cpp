// vorlind-harness: see kHarnessUsage (or run with --help).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "activity/activity_entry.h"
#include "activity/agent_status_json.h"
#include "agent/accept_loop.h"
#include "tests/harness/harness_key_store.h"
#include "tests/harness/harness_options.h"
#include "tests/harness/shell_command.h"
#include "tests/harness/store_commands.h"
#include "tests/support/scripted_hooks.h"

namespace {

using namespace vorlind;

// Appends each event, time-stamped, as one JSON line.
class EventFile {
 public:
  // Opens for appending in binary mode, so several runs can share one file and each line is
  // written as given; ok() reports a failed open to main.
  explicit EventFile(const std::string& path) : out_(path, std::ios::app | std::ios::binary) {}
  bool ok() const { return out_.good(); }
  // Serializes outside the lock, then writes the line and its newline under it, so events from
  // several io threads (--threads above 1) land as whole lines.
  void append(const ActivityEvent& event) {
    std::string line = serialize_activity_entry(make_activity_entry(event, UtcTimestamp::now()));
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Maps the approval flag to the scripted hooks' answer; Deny, and any value the switch does not
// name, become Deny.
testing::ScriptedHooks::Answer scripted_answer(harness::ApprovalMode mode) {
  switch (mode) {
    case harness::ApprovalMode::ApprovePin:
      return testing::ScriptedHooks::Answer::ApproveWithPin;
    case harness::ApprovalMode::Approve:
      return testing::ScriptedHooks::Answer::Approve;
    case harness::ApprovalMode::Deny:
      break;
  }
  return testing::ScriptedHooks::Answer::Deny;
}

}  // namespace

// The subcommand checks come first, so shell and store commands never reach parse_harness_options,
// which requires serve as the first argument.
int main(int argc, char** argv) {
  // The shell without a window, driven by JSON lines.
  if (argc > 1 && harness::is_shell_command(argv[1])) {
    return harness::run_shell_command(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Commands on the real key store run once and print one JSON line.
  if (argc > 1 && harness::is_store_command(argv[1])) {
    return harness::run_store_command(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  }
  auto parsed = harness::parse_harness_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    // Usage errors exit 2 with the message and the usage on standard error, leaving standard
    // output empty; failures after parsing exit 1.
    std::cerr << "vorlind-harness: " << parsed.error() << "\n\n" << harness::kHarnessUsage;
    return 2;
  }
  const harness::HarnessOptions& options = parsed.value();
  if (options.help) {
    std::cout << harness::kHarnessUsage << "\n" << harness::store_commands_help() << "\n" << harness::kShellUsage;
    return 0;
  }

  // The events file is opened before the key store, so a bad path fails before any public-key line
  // is printed.
  auto events = std::make_shared<EventFile>(options.events_file);
  if (!events->ok()) {
    std::cerr << "vorlind-harness: cannot open " << options.events_file << "\n";
    return 1;
  }
  // Public-key lines reach standard output before the accept loop starts, so they come before
  // every status line the sink writes.
  auto store = harness::make_harness_key_store(options, std::cout);
  if (!store.ok()) {
    std::cerr << "vorlind-harness: " << store.error() << "\n";
    return 1;
  }

  auto hooks = std::make_shared<testing::ScriptedHooks>(scripted_answer(options.approval), options.approval_pin);
  hooks->set_delay(options.approval_delay);
  hooks->set_event_listener([events](const ActivityEvent& event) { events->append(event); });
  auto sink = std::make_shared<testing::RecordingStatusSink>();
  sink->set_listener([](const AgentStatus& status) {
    std::string line = serialize_agent_status(status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });

  asio::io_context io;
  // A separate pool, given to sessions as their blocking executor, apart from the io threads
  // counted by --threads.
  asio::thread_pool blocking(4);
  AcceptLoopOptions loop;
  loop.session.blocking = blocking.get_executor();
  if (options.read_timeout) loop.session.limits.read_timeout = *options.read_timeout;
  if (options.write_timeout) loop.session.limits.write_timeout = *options.write_timeout;
  if (options.retry_delay) loop.retry_delay = *options.retry_delay;
  asio::co_spawn(io, agent_accept_loop(options.socket_path, store.value(), hooks, sink, loop), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes io.run return on the main thread and on every worker, which lets
  // the joins below finish.
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });

  std::vector<std::thread> workers;
  // Starts from 1 because the main thread also runs io: --threads 3 gives two workers plus main.
  for (int i = 1; i < options.threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return 0;  // destroying the loop's frame removes the socket
}
