// Same-user check and the ancestor walk over made-up process trees.
#include "agent/client_identification.h"

#include <gtest/gtest.h>
#include <map>

namespace vorlind {
namespace {

// A made-up process. An absent path or parent stands for one that cannot be read, and uid defaults
// to 1000, the user id that the identify_client tests pass as the expected one.
struct FakeProcess {
  std::optional<std::string> path;
  std::optional<std::uint32_t> parent;
  std::uint32_t uid = 1000;
};

// Answers the ProcessInfo queries from the map; a pid that is not in the map yields nullopt for
// its path, parent and user alike.
class FakeProcessTable : public platform::ProcessInfo {
 public:
  std::map<std::uint32_t, FakeProcess> processes;

  std::optional<std::string> image_path(std::uint32_t pid) const override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.path;
  }
  std::optional<std::uint32_t> parent_pid(std::uint32_t pid) const override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : it->second.parent;
  }
  std::optional<std::uint32_t> user_id(std::uint32_t pid) const override {
    auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : std::optional(it->second.uid);
  }
};

// A chain: client 100 (ssh), then the given ancestors as pids 101, 102, ...
FakeProcessTable chain(const std::vector<std::optional<std::string>>& ancestors) {
  FakeProcessTable table;
  // The client is always pid 100, running ssh, with pid 101 as its parent.
  table.processes[100] = {"/usr/bin/ssh", 101};
  for (std::size_t i = 0; i < ancestors.size(); ++i) {
    auto pid = static_cast<std::uint32_t>(101 + i);
    // Each ancestor's parent is the next pid, and the last one points at a pid that is not in the
    // table, so the walk ends there.
    table.processes[pid] = {ancestors[i], pid + 1};
  }
  return table;
}

// The ssh client's own path never counts as the requester; the walk returns the first ancestor
// that is not a known intermediary, and unreadable paths are skipped.
TEST(FindRequester, WalksUpToTwelveAncestors) {
  const std::string editor = "/opt/Editor";
  std::vector<std::optional<std::string>> eleven_shells(11, "/bin/bash");
  auto at_twelve = eleven_shells;
  at_twelve.push_back(editor);
  // at_twelve puts the editor at pid 112, the twelfth ancestor, which the walk still reaches;
  // inserting sh in front moves it to pid 113, the thirteenth, which is past the limit.
  auto at_thirteen = at_twelve;
  at_thirteen.insert(at_thirteen.begin(), "/bin/sh");
  struct Case {
    const char* name;
    FakeProcessTable table;
    std::optional<std::string> requester;
  } cases[] = {
      {"git then editor", chain({"/usr/bin/git", editor}), editor},
      {"ssh's own parent", chain({editor}), editor},
      {"only intermediaries", chain({"/usr/bin/git", "/bin/bash", "/sbin/init"}), std::nullopt},
      {"unreadable ancestor is skipped", chain({std::nullopt, editor}), editor},
      {"twelfth ancestor", chain(at_twelve), editor},
      {"thirteenth ancestor", chain(at_thirteen), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_requester(c.table, 100), c.requester) << c.name;
  }
}

TEST(FindRequester, CyclesAndNonParentsEndTheWalk) {
  FakeProcessTable cycle = chain({"/bin/bash", "/usr/bin/git"});
  // 101 and 102 now name each other as parents, so the walk must stop instead of looping, and the
  // editor at 103 is never reached.
  cycle.processes[102].parent = 101;  // git's parent is the bash below it
  cycle.processes[103] = {"/opt/Editor", 1};
  EXPECT_EQ(find_requester(cycle, 100), std::nullopt);

  // A parent of 0, 1 or the process itself is not treated as a parent, even though the table has
  // an editor entry at pids 0 and 1.
  for (std::uint32_t parent : {0u, 1u, 100u}) {
    FakeProcessTable table;
    table.processes[100] = {"/usr/bin/ssh", parent};
    table.processes[0] = {"/opt/Editor", std::nullopt};
    table.processes[1] = {"/opt/Editor", std::nullopt};
    EXPECT_EQ(parent_process_id(table, 100), std::nullopt) << parent;
    EXPECT_EQ(find_requester(table, 100), std::nullopt) << parent;
  }
}

TEST(IdentifyClient, RequiresTheAgentsUserAndALiveProcess) {
  FakeProcessTable table = chain({"/usr/bin/git", "/opt/Editor"});
  // Accepted only when the third and fourth arguments and the table's uid for the pid are all
  // 1000.
  auto identity = identify_client(table, 100, 1000, 1000);
  ASSERT_TRUE(identity);
  // The requester is the editor found by the walk, because git is an intermediary; the executable
  // and pid are the client's own.
  EXPECT_EQ(*identity, (ClientIdentity{"/usr/bin/ssh", "/opt/Editor", 100}));

  EXPECT_EQ(identify_client(table, 100, 1001, 1000), std::nullopt);  // socket says another user
  table.processes[100].uid = 0;
  EXPECT_EQ(identify_client(table, 100, 1000, 1000), std::nullopt);  // pid now runs as another user
  table.processes.erase(100);
  EXPECT_EQ(identify_client(table, 100, 1000, 1000), std::nullopt);  // gone
  EXPECT_EQ(identify_client(table, 0, 1000, 1000), std::nullopt);    // not visible to us
}

// The event for a refused connection sets only its kind, a fixed client label and the result, and
// every field that could describe the peer stays empty.
TEST(IdentifyClient, RefusedConnectionEventCarriesNothingAboutTheClient) {
  ActivityEvent event = rejected_connection_event();
  EXPECT_EQ(event.kind, "connection");
  EXPECT_EQ(event.client, "unidentified connection peer");
  EXPECT_EQ(event.result, "rejected-client-identity");
  EXPECT_EQ(event.key_id, std::nullopt);
  EXPECT_EQ(event.key_name, std::nullopt);
  EXPECT_EQ(event.client_path, std::nullopt);
  EXPECT_EQ(event.client_pid, std::nullopt);
  EXPECT_EQ(event.client_executable, std::nullopt);
}

}  // namespace
}  // namespace vorlind
