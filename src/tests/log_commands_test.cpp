// get_activity, get_connections and clear_activity over crafted files of
// three generations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/activity_files.h"
#include "shell/commands.h"
#include "src/tests/recording_shell_app.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;

std::string entry_line(const std::string& kind, const std::string& result, int n) {
  return R"({"ts":"2026-12-13T10:00:)" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
         R"(Z","kind":")" + kind + R"(","key_id":null,"key_name":"k","client":"c","client_path":null,)"
         R"("client_pid":null,"client_executable":null,"result":")" + result + R"("})";
}

class LogCommandsTest : public ::testing::Test {
 protected:
  LogCommandsTest() {
    state->activity_log = std::make_shared<ActivityLog>(dir.path() / "activity.jsonl", dir.path() / "connections.jsonl");
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
  }
  // The "result" of each entry of a reply, in order.
  std::vector<std::string> results(const CommandResult& reply) {
    std::vector<std::string> out;
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return out;
    for (const Json& entry : reply.value()) out.push_back(entry["result"].get<std::string>());
    return out;
  }
  CommandContext context() { return {app, state}; }

  vorlind::testing::TempDir dir;
  std::shared_ptr<testing::RecordingShellApp> app = std::make_shared<testing::RecordingShellApp>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(LogCommandsTest, NoFilesGiveEmptyListsAndClearSucceeds) {
  EXPECT_EQ(get_activity(context(), 200).value(), Json::array());
  EXPECT_EQ(get_connections(context(), 0).value(), Json::array());
  EXPECT_EQ(clear_activity(context()).value(), Json(nullptr));
}

TEST_F(LogCommandsTest, ReadsNewestFirstAcrossGenerations) {
  // Live: CRLF endings, a junk line, a "list" entry last, no final line feed.
  write("activity.jsonl", entry_line("sign", "live-1", 1) + "\r\n" + "not json\r\n" +
                              entry_line("sign", "live-2", 2) + " trailing\n" + entry_line("sign", "live-3", 3) +
                              "\r\n\n" + entry_line("list", "live-list", 4));
  // Generation 1: one invalid byte discards the whole file.
  write("activity.jsonl.1", entry_line("sign", "gen1-1", 5) + "\n" + "{\"x\":\"\xff\"}\n");
  // Generation 2: two entries, one with an extra key.
  write("activity.jsonl.2", entry_line("sign", "gen2-1", 6) + "\n" +
                                R"({"extra":[1,{"a":2}],"ts":"2026-12-13T10:00:07+02:00","kind":"sign","client":"c","result":"gen2-2"})" +
                                "\n");
  EXPECT_EQ(results(get_activity(context(), 1)), (std::vector<std::string>{"live-3"}));
  EXPECT_EQ(results(get_activity(context(), 5)),
            (std::vector<std::string>{"live-3", "live-1", "gen2-2", "gen2-1"}));
  EXPECT_EQ(results(get_activity(context(), 0)),
            (std::vector<std::string>{"live-3", "live-1", "gen2-2", "gen2-1"}));
  EXPECT_EQ(results(get_activity(context(), 3)), (std::vector<std::string>{"live-3", "live-1", "gen2-2"}));
  // The entry comes back in the writer's form (UTC, "Z").
  Json newest = get_activity(context(), 0).value()[2];
  EXPECT_EQ(newest["ts"], "2026-12-13T08:00:07Z");
  EXPECT_EQ(newest.size(), 9u);
}

TEST_F(LogCommandsTest, NonAsciiTextIsReadAndOneBadByteAnywhereDropsTheFile) {
  std::string named = entry_line("sign", "named", 1);
  named.replace(named.find(R"("key_name":"k")"), 14, "\"key_name\":\"Ключ 鍵\"");
  write("activity.jsonl", named + "\n");
  // The bad byte is the last one, after a long ASCII stretch.
  write("activity.jsonl.1", entry_line("sign", "gen1", 2) + "\n" + entry_line("sign", "gen1b", 3) + "\n\xC3");
  write("activity.jsonl.2", entry_line("sign", "gen2", 4) + "\n");
  auto reply = get_activity(context(), 0);
  EXPECT_EQ(results(reply), (std::vector<std::string>{"named", "gen2"}));
  EXPECT_EQ(reply.value()[0]["key_name"], "Ключ 鍵");
}

TEST_F(LogCommandsTest, ConnectionsKeepOnlyConnectionEntries) {
  write("connections.jsonl", entry_line("connection", "c1", 1) + "\n" + entry_line("sign", "s", 2) + "\n" +
                                 entry_line("connection", "c2", 3) + "\n");
  write("connections.jsonl.1", entry_line("connection", "c0", 0) + "\n");
  EXPECT_EQ(results(get_connections(context(), 0)), (std::vector<std::string>{"c2", "c1", "c0"}));
  EXPECT_EQ(results(get_connections(context(), 2)), (std::vector<std::string>{"c2", "c1"}));
}

TEST_F(LogCommandsTest, LargeLimitsReturnEveryEntry) {
  std::string content;
  for (int i = 0; i < 1500; ++i) content += entry_line("sign", std::to_string(i), i % 60) + "\n";
  write("activity.jsonl", content);
  auto all = results(get_activity(context(), 2000));
  ASSERT_EQ(all.size(), 1500u);
  EXPECT_EQ(all.front(), "1499");
  EXPECT_EQ(all.back(), "0");
}

TEST_F(LogCommandsTest, ClearRemovesAllSixFiles) {
  for (const char* name : {"activity.jsonl", "activity.jsonl.1", "activity.jsonl.2", "connections.jsonl",
                           "connections.jsonl.1", "connections.jsonl.2"}) {
    write(name, "x\n");
  }
  write("keys.json", "{}");
  EXPECT_EQ(clear_activity(context()).value(), Json(nullptr));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keys.json"});
}

TEST_F(LogCommandsTest, ClearStopsAtTheFirstFailure) {
  write("activity.jsonl", "x\n");
  fs::create_directories(dir.path() / "activity.jsonl.1");
  write("activity.jsonl.1/inside", "x");
  write("activity.jsonl.2", "x\n");
  write("connections.jsonl", "x\n");
  auto reply = clear_activity(context());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir.path() / "activity.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "activity.jsonl.2"));
  EXPECT_TRUE(fs::exists(dir.path() / "connections.jsonl"));
}

TEST(WrittenKindTest, OnlyLinesThatCannotBeKeptArePassedOver) {
  const std::pair<std::string, bool> cases[] = {
      {entry_line("list", "ok", 1), true},
      {R"({"ts":"2026-12-13T10:00:01Z","kind":"list"})", true},  // invalid anyway
      {entry_line("listing", "ok", 1), false},
      {entry_line("sign", "list", 1), false},
      {R"({"ts":"a\"b","kind":"list","client":"c","result":"r"})", false},
      {R"( {"ts":"x","kind":"list","client":"c","result":"r"})", false},
      {R"({"ts":"x","kind":"li\u0073t","client":"c","result":"r"})", false},
      {R"({"kind":"list","ts":"x","client":"c","result":"r"})", false},
  };
  for (const auto& [line, skipped] : cases) EXPECT_EQ(written_with_kind(line, "list"), skipped) << line;
}

}  // namespace
}  // namespace vorlind::shell
