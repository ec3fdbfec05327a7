// The agent part of the setup step: the accept loop starts on the agent's
// executor, serves the socket, and publishes its status into current_status
// through the shell's status sink.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <thread>

#include "recording_shell_app.h"
#include "shell/agent_startup.h"
#include "tests/support/child_process.h"
#include "tests/support/soft_key_store.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

using namespace std::chrono_literals;
using vorlind::testing::run_program;
using vorlind::testing::wait_until;

// One agent runtime: the loop on one thread, approvals on a pool.
struct AgentRuntime {
  // Event loop for the agent; it runs on the single thread that run() starts.
  asio::io_context agent;
  asio::thread_pool blocking{2};
  std::thread thread;
  // Keeps agent.run() from returning while the loop has no work queued. The destructor resets it
  // first so that the loop can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(agent)};

  // start_agent takes the loop executor for the agent itself and the pool executor for blocking
  // work such as approvals.
  AgentExecutors executors() { return {agent.get_executor(), blocking.get_executor()}; }
  void run() { thread = std::thread([this] { agent.run(); }); }
  // Teardown order: drop the work guard, stop the loop, join its thread, and join the pool last.
  ~AgentRuntime() {
    work.reset();
    agent.stop();
    if (thread.joinable()) thread.join();
    blocking.join();
  }
};

// Gives each agent its own AppState with the socket path, the shared key store and activity log
// files named relative to the working directory.
std::shared_ptr<AppState> shell_state(std::string socket, std::shared_ptr<KeyStore> store) {
  auto state = std::make_shared<AppState>();
  state->pipe_name = std::move(socket);
  state->key_store = std::move(store);
  state->activity_log = std::make_shared<ActivityLog>("activity.jsonl", "connections.jsonl");
  return state;
}

AgentStatus current(const CurrentStatus& status) {
  // Locking needs a non-const mutex, so const is cast away to copy the status while the lock is
  // held.
  std::lock_guard lock(const_cast<CurrentStatus&>(status).mutex);
  return status.status;
}

// Runs `ssh-add -L` with SSH_AUTH_SOCK pointing at the socket. It returns the exit code and, when
// `out` is given, the captured stdout.
int ssh_add_list(const std::string& socket, std::string* out = nullptr) {
  vorlind::testing::ProgramOptions options;
  options.env = {{"SSH_AUTH_SOCK", socket}};
  auto run = run_program({"ssh-add", "-L"}, options);
  if (out) *out = run.out;
  return run.exit_code;
}

TEST(AgentStartupTest, TheLoopServesTheSocketAndPublishesItsStatus) {
  vorlind::testing::TempDir dir;
  std::string socket = (dir.path() / "agent.sock").string();
  auto store = std::make_shared<vorlind::testing::SoftKeyStore>();
  auto key = store->add_key({.name = "laptop"});
  auto state = shell_state(socket, store);
  auto app = std::make_shared<testing::RecordingShellApp>();

  AgentRuntime runtime;
  auto callbacks = start_agent(app, state, runtime.executors());
  ASSERT_TRUE(callbacks.hooks && callbacks.status_sink);
  EXPECT_EQ(current(*state->current_status), AgentStatus::error("starting")) << "nothing runs before the loop turns";
  runtime.run();

  ASSERT_TRUE(wait_until([&] { return current(*state->current_status) == AgentStatus::running(socket); }, 10s))
      << "the loop never published Running";
  std::string listed;
  EXPECT_EQ(ssh_add_list(socket, &listed), 0);
  // The store holds one key, so the listing is exactly that key's public line plus a newline.
  EXPECT_EQ(listed, store->public_line(key.id) + "\n");

  // A second agent on the same path finds it served.
  auto second = shell_state(socket, store);
  AgentRuntime other;
  // The second agent shares the app and store but has a fresh state. Because the first agent still
  // serves the path, its status settles on pipe_busy rather than running.
  start_agent(app, second, other.executors());
  other.run();
  EXPECT_TRUE(wait_until([&] { return current(*second->current_status) == AgentStatus::pipe_busy(socket); }, 10s));
}

}  // namespace
}  // namespace vorlind::shell
