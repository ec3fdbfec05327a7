// The accept loop on a real socket path: status sequence, ownership of the
// path, the connection limit and refused identities.
#include "agent/accept_loop.h"
#include "agent/client_identification.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "tests/support/agent_client.h"
#include "tests/support/child_process.h"
#include "tests/support/file_opens.h"
#include "tests/support/scripted_hooks.h"
#include "tests/support/soft_key_store.h"
#include "tests/support/temp_dir.h"

namespace vorlind {
namespace {

using namespace std::chrono_literals;
using testing::AgentTestClient;
using testing::ByteVector;

// Reports every process as running under another user.
class ForeignUsers : public platform::ProcessInfo {
 public:
  std::optional<std::string> image_path(std::uint32_t) const override { return "/usr/bin/ssh-add"; }
  std::optional<std::uint32_t> parent_pid(std::uint32_t) const override { return std::nullopt; }
  std::optional<std::uint32_t> user_id(std::uint32_t) const override { return 4242424; }
};

class AcceptLoopTest : public ::testing::Test {
 protected:
  ~AcceptLoopTest() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void start(std::shared_ptr<const platform::ProcessInfo> processes = nullptr) {
    AcceptLoopOptions options;
    options.session.blocking = pool_.get_executor();
    options.session.gate = &gate_;
    options.retry_delay = 50ms;
    options.processes = std::move(processes);
    asio::co_spawn(io_, agent_accept_loop(path_, store_, hooks_, sink_, options), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  std::vector<AgentStatus> statuses() { return sink_->statuses(); }

  testing::TempDir dir_;
  std::string path_ = (dir_.path() / "agent.sock").string();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  ApprovalGate gate_;
  std::shared_ptr<testing::SoftKeyStore> store_ = std::make_shared<testing::SoftKeyStore>();
  std::shared_ptr<testing::ScriptedHooks> hooks_ = std::make_shared<testing::ScriptedHooks>();
  std::shared_ptr<testing::RecordingStatusSink> sink_ = std::make_shared<testing::RecordingStatusSink>();
  std::vector<std::thread> threads_;
};

TEST_F(AcceptLoopTest, RunningThenServesClients) {
  start();
  ASSERT_TRUE(sink_->wait_for_count(1));
  EXPECT_EQ(statuses()[0], AgentStatus::running(path_));
  auto client = AgentTestClient::connect(path_);
  auto reply = client.request(testing::identities_request());
  EXPECT_EQ(reply, (ByteVector{12, 0, 0, 0, 0}));
  ASSERT_TRUE(hooks_->wait_for_events(1));
  auto event = hooks_->events()[0];
  EXPECT_EQ(event.kind, "list");
  EXPECT_EQ(event.client_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(event.client_executable, std::filesystem::read_symlink("/proc/self/exe").string());
}

// A program started while a client is connected (the page's web process,
// say) must not inherit the agent's end of that connection: the client would
// never see the agent close it.
TEST_F(AcceptLoopTest, AcceptedConnectionsAreCloseOnExec) {
  start();
  ASSERT_TRUE(sink_->wait_for_count(1));
  std::vector<AgentTestClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(AgentTestClient::connect(path_));
    ASSERT_TRUE(clients.back().request(testing::identities_request()).has_value());
  }
  // The agent's ends: sockets of this process named by the path that do not
  // listen.
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un name{};
    socklen_t name_size = sizeof name;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &name_size) != 0 || name.sun_family != AF_UNIX ||
        name_size <= offsetof(sockaddr_un, sun_path) || std::string_view(name.sun_path) != path_ ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || listening != 0) {
      continue;
    }
    ++accepted;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(accepted, 3);
}

// The loop retries while the path is unusable, yet the shell hears of each
// change once: a status shown again with no change would be a new event for
// the page every few seconds.
TEST_F(AcceptLoopTest, ForeignListenerGivesPipeBusyOnceUntilItIsGone) {
  int foreign = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(foreign, 8), 0);
  testing::FileOpenCounter attempts(dir_.path(), "agent.sock.lock");
  start();
  ASSERT_TRUE(attempts.wait_for(4));  // the first three have published what they found
  EXPECT_EQ(statuses(), std::vector<AgentStatus>{AgentStatus::pipe_busy(path_)});
  ::close(foreign);
  ASSERT_TRUE(testing::wait_until([&] { return statuses().back() == AgentStatus::running(path_); }));
  EXPECT_EQ(statuses(), (std::vector<AgentStatus>{AgentStatus::pipe_busy(path_), AgentStatus::running(path_)}));
  EXPECT_TRUE(AgentTestClient::connect(path_).request(testing::identities_request()).has_value());
}

TEST_F(AcceptLoopTest, RegularFileAtThePathIsAnErrorOnceAndSurvives) {
  std::ofstream(path_) << "precious";
  testing::FileOpenCounter attempts(dir_.path(), "agent.sock.lock");
  start();
  ASSERT_TRUE(attempts.wait_for(3));
  auto seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<AgentStatus::Error>(seen[0].state));
  EXPECT_FALSE(std::get<AgentStatus::Error>(seen[0].state).detail.empty());
  std::ifstream in(path_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
}

TEST_F(AcceptLoopTest, The33rdConnectionIsClosedWithoutReply) {
  start();
  ASSERT_TRUE(sink_->wait_for_count(1));
  std::vector<AgentTestClient> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(AgentTestClient::connect(path_));
    ASSERT_TRUE(held.back().request(testing::identities_request()).has_value()) << i;  // surely admitted
  }
  ASSERT_TRUE(hooks_->wait_for_events(32));
  auto extra = AgentTestClient::connect(path_);
  ASSERT_TRUE(extra.connected());
  extra.send_frame(testing::identities_request());
  EXPECT_TRUE(extra.closed_without_reply());
  EXPECT_EQ(hooks_->events().size(), 32u);

  held.front().close();
  EXPECT_TRUE(testing::wait_until([&] {
    auto client = AgentTestClient::connect(path_);
    return client.request(testing::identities_request()).has_value();
  }));
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(AcceptLoopTest, AnotherUsersClientIsRefusedWithOneEvent) {
  start(std::make_shared<ForeignUsers>());
  ASSERT_TRUE(sink_->wait_for_count(1));
  auto client = AgentTestClient::connect(path_);
  client.send_frame(testing::identities_request());
  EXPECT_TRUE(client.closed_without_reply());
  ASSERT_TRUE(hooks_->wait_for_events(1));
  std::this_thread::sleep_for(50ms);
  auto events = hooks_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], rejected_connection_event());
}

TEST_F(AcceptLoopTest, RunningOutOfDescriptorsPausesInsteadOfSpinning) {
  start();
  ASSERT_TRUE(sink_->wait_for_count(1));
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Clients are made while descriptors are still free: each may be needed
  // once the table is full.
  std::vector<AgentTestClient> clients;
  for (int i = 0; i < 16; ++i) clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> filler;
  auto fill_table = [&] {
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  };
  rlimit low = original;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());

  // Other threads of this process (the sanitizer runtime probes memory
  // through a pipe) may close a descriptor just after the table was filled,
  // and the agent then really accepts the client. That client is finished
  // (answered, or refused and closed), the table filled again and the next
  // client tried, until the agent runs out.
  std::size_t used = 0;
  for (; used < clients.size(); ++used) {
    fill_table();
    const std::size_t events_before = hooks_->events().size();
    AgentTestClient& client = clients[used];
    ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(client.send_frame(testing::identities_request()));
    ASSERT_TRUE(testing::wait_until(
        [&] { return statuses().size() >= 2 || hooks_->events().size() > events_before; }));
    if (statuses().size() >= 2) break;
    client.read_frame();  // its reply, or the end of a refused connection
  }
  ASSERT_LT(used, clients.size());
  std::this_thread::sleep_for(300ms);  // a spinning loop would publish again and again
  EXPECT_EQ(statuses()[1], AgentStatus::error("Too many open files (os error 24)"));

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  // The client that waited in the queue is served: the loop kept its socket.
  // (Taken in early by a descriptor that came free during the shortage, it
  // may have been refused for want of another one; then that refusal is
  // recorded, and the agent serves a new client.)
  auto reply = clients[used].read_frame();
  if (!reply) {
    EXPECT_EQ(hooks_->events().back(), rejected_connection_event());
    reply = AgentTestClient::connect(path_).request(testing::identities_request());
  }
  EXPECT_TRUE(reply.has_value());
  // One report for the whole shortage, then running again; a client taken in
  // early gives the same sequence.
  EXPECT_EQ(statuses(), (std::vector<AgentStatus>{AgentStatus::running(path_),
                                                  AgentStatus::error("Too many open files (os error 24)"),
                                                  AgentStatus::running(path_)}));
}

}  // namespace
}  // namespace vorlind
