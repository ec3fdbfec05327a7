// The agent's connections belong to the program alone: a process it starts
// while clients are connected (the page's web process, started again after a
// crash) holds none of them, so a connection the agent closes reaches its
// client at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/program_session.h"
#include "tests/support/agent_client.h"
#include "tests/support/child_process.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "socket:[inode]" of every Unix socket named by `path`: the agent's listener
// and its end of each connection (an accepted socket carries the listener's
// name; a client's end has none).
std::set<std::string> sockets_named(const fs::path& path) {
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string skipped, inode, name;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    fields >> inode >> name;
    if (name == path.string()) sockets.insert("socket:[" + inode + "]");
  }
  return sockets;
}

// "<pid> <name>: <socket>" for each of these sockets held by a process other
// than `owner`.
std::vector<std::string> held_elsewhere(pid_t owner, const std::set<std::string>& sockets) {
  std::vector<std::string> holders;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(owner)) continue;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(fd.path(), unreadable).string();
      if (unreadable || !sockets.contains(target)) continue;
      std::string name;
      std::getline(std::ifstream(process.path() / "comm"), name);
      holders.push_back(pid + " " + name + ": " + target);
    }
  }
  return holders;
}

TEST(ProgramConnectionsTest, APageProcessStartedWhileClientsAreConnectedHoldsNoneOfTheirConnections) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox, the bus or the accessibility bus did not start";
  auto set = session.harness({"set-policy-pin", "policy-pin-1"});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  auto created = session.harness({"create", "--policy-pin", "policy-pin-1", "--name", "laptop", "--pin", "4321"});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  ASSERT_TRUE(session.start()) << session.stderr_text();
  AccessiblePage& page = *session.page();
  ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();

  // Clients that the agent has taken in and served, still connected.
  std::vector<AgentTestClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(AgentTestClient::connect(session.socket_path().string()));
    ASSERT_TRUE(clients.back().request(identities_request()).has_value()) << i;
  }

  // The page's process ends; the window starts a new one and loads the page
  // again, while those clients are connected. They ask now and then meanwhile,
  // as the agent ends a connection that stays silent for 30 s, and a loaded
  // machine can take that long to bring the page back.
  auto crashed = session.web_process();
  ASSERT_TRUE(crashed);
  std::atomic<bool> clients_answered{true};
  {
    std::jthread keep_asking([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& client : clients) {
          if (!client.request(identities_request())) clients_answered = false;
        }
        for (int i = 0; i < 50 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
    ASSERT_EQ(::kill(*crashed, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return session.web_process().value_or(*crashed) != *crashed; }, 60s))
        << session.stderr_text();
    ASSERT_TRUE(page.wait_for(node("heading", "laptop"))) << page.describe();
  }
  ASSERT_TRUE(clients_answered);

  const auto sockets = sockets_named(session.socket_path());
  EXPECT_EQ(sockets.size(), 4u) << "the listener and three connections";
  EXPECT_EQ(held_elsewhere(session.pid(), sockets), std::vector<std::string>{});

  // A malformed frame (length 0) ends the connection, and its client sees
  // the end: nobody else keeps the agent's end open.
  ASSERT_TRUE(clients[0].send_raw({0, 0, 0, 0}));
  EXPECT_TRUE(clients[0].closed_without_reply());
  EXPECT_TRUE(clients[1].request(identities_request()).has_value());
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
