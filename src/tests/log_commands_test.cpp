// get_activity, get_connections and clear_activity over crafted files of
// three generations, over files that are not regular or are huge, and while
// the recorder appends, rotates and clears.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/activity_files.h"
#include "shell/commands.h"
#include "shell/shell_hooks.h"
#include "src/tests/recording_shell_app.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;

// 2026-12-13T10:00:00Z, then a second later for each step of `n`.
constexpr std::int64_t kFirstSecond = 1'797'156'000;

std::string time_text(int n) { return format_rfc3339(UtcTimestamp{kFirstSecond + n, 0}); }

// A line as the recorder writes it, stamped `n` seconds after kFirstSecond;
// `count` makes it a folded line.
std::string entry_line(const std::string& kind, const std::string& result, int n,
                       std::optional<std::uint64_t> count = std::nullopt) {
  return R"({"ts":")" + time_text(n) + R"(","kind":")" + kind +
         R"(","key_id":null,"key_name":"k","client":"c","client_path":null,)"
         R"("client_pid":null,"client_executable":null,"result":")" + result + "\"" +
         (count ? R"(,"count":)" + std::to_string(*count) : std::string()) + "}";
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
  write("activity.jsonl", entry_line("sign", "live-1", 4) + "\r\n" + "not json\r\n" +
                              entry_line("sign", "live-2", 5) + " trailing\n" + entry_line("sign", "live-3", 6) +
                              "\r\n\n" + entry_line("list", "live-list", 7));
  // Generation 1: one invalid byte discards the whole file.
  write("activity.jsonl.1", entry_line("sign", "gen1-1", 3) + "\n" + "{\"x\":\"\xff\"}\n");
  // Generation 2: two entries, one with an extra key.
  write("activity.jsonl.2", entry_line("sign", "gen2-1", 1) + "\n" +
                                R"({"extra":[1,{"a":2}],"ts":"2026-12-13T12:00:02+02:00","kind":"sign","client":"c","result":"gen2-2"})" +
                                "\n");
  EXPECT_EQ(results(get_activity(context(), 1)), (std::vector<std::string>{"live-3"}));
  EXPECT_EQ(results(get_activity(context(), 5)),
            (std::vector<std::string>{"live-3", "live-1", "gen2-2", "gen2-1"}));
  EXPECT_EQ(results(get_activity(context(), 0)),
            (std::vector<std::string>{"live-3", "live-1", "gen2-2", "gen2-1"}));
  EXPECT_EQ(results(get_activity(context(), 3)), (std::vector<std::string>{"live-3", "live-1", "gen2-2"}));
  // The entry comes back in the writer's form (UTC, "Z").
  Json newest = get_activity(context(), 0).value()[2];
  EXPECT_EQ(newest["ts"], "2026-12-13T10:00:02Z");
  EXPECT_EQ(newest.size(), 9u);
}

TEST_F(LogCommandsTest, NonAsciiTextIsReadAndOneBadByteAnywhereDropsTheFile) {
  std::string named = entry_line("sign", "named", 5);
  named.replace(named.find(R"("key_name":"k")"), 14, "\"key_name\":\"Ключ 鍵\"");
  // A line still being written may stop inside a character: that
  // unterminated last line is not a whole entry, and costs its file nothing.
  write("activity.jsonl", named + "\n" + named.substr(0, named.find("Ключ") + 1));
  // The bad byte is the last one of the whole lines, after a long ASCII stretch.
  write("activity.jsonl.1", entry_line("sign", "gen1", 2) + "\n" + entry_line("sign", "gen1b", 3) + "\n\xC3\n");
  write("activity.jsonl.2", entry_line("sign", "gen2", 1) + "\n");
  auto reply = get_activity(context(), 0);
  EXPECT_EQ(results(reply), (std::vector<std::string>{"named", "gen2"}));
  EXPECT_EQ(reply.value()[0]["key_name"], "Ключ 鍵");

  // A whole entry after the bad byte, with no line feed after it, goes with
  // its file too, even when it alone would fill the reply.
  write("activity.jsonl.1", entry_line("sign", "gen1", 2) + "\n\xC3\n" + entry_line("sign", "gen1-unended", 3));
  EXPECT_EQ(results(get_activity(context(), 0)), (std::vector<std::string>{"named", "gen2"}));
  write("activity.jsonl", "");
  EXPECT_EQ(results(get_activity(context(), 1)), (std::vector<std::string>{"gen2"}));
}

// A folded line carries the time of the newest entry it stands for but is
// written when its interval ends, after newer entries, and perhaps in a newer
// generation than they. At every limit the replies hold the newest entries
// by time, newest first.
TEST_F(LogCommandsTest, FoldedLinesWrittenLateAreListedByTheirTime) {
  struct Log {
    const char* file;
    const char* kind;
    CommandResult (*read)(const CommandContext&, std::size_t);
  };
  const Log logs[] = {{"activity.jsonl", "sign", get_activity}, {"connections.jsonl", "connection", get_connections}};
  for (const Log& log : logs) {
    SCOPED_TRACE(log.file);
    const std::string live = log.file;
    auto line = [&](const char* result, int n, std::optional<std::uint64_t> count = std::nullopt) {
      return entry_line(log.kind, result, n, count) + "\n";
    };
    // In the order written, oldest first; F1-F3 are folds.
    write(live + ".2", line("A", 0) + line("B", 10));
    write(live + ".1", line("C", 20) + line("F1", 15, 30) + line("D", 40));
    write(live, line("F2", 35, 7) + entry_line("list", "L", 36, 9) + "\n" + line("E", 50) + line("F3", 45, 2) +
                    line("G", 60));
    const std::vector<std::string> by_time{"G", "E", "F3", "D", "F2", "C", "F1", "B", "A"};
    for (std::size_t limit = 0; limit <= by_time.size() + 1; ++limit) {
      const std::size_t shown = limit == 0 ? by_time.size() : std::min(limit, by_time.size());
      EXPECT_EQ(results(log.read(context(), limit)),
                std::vector<std::string>(by_time.begin(), by_time.begin() + static_cast<std::ptrdiff_t>(shown)))
          << "limit " << limit;
    }
    const Json folded = log.read(context(), 3).value()[2];
    EXPECT_EQ(folded["ts"], time_text(45));
    EXPECT_EQ(folded["count"], 2);
  }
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
  for (int i = 0; i < 1500; ++i) content += entry_line("sign", std::to_string(i), i) + "\n";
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

TEST_F(LogCommandsTest, GenerationsThatAreNotRegularFilesAreSkippedAtOnce) {
  const char* names[] = {"activity.jsonl", "activity.jsonl.1", "activity.jsonl.2"};
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // Opening a FIFO to read waits for a writer; a device never ends.
  const Kind kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const Kind& kind : kinds) {
    for (std::size_t special = 0; special < std::size(names); ++special) {
      SCOPED_TRACE(std::string(kind.what) + " at " + names[special]);
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < std::size(names); ++i) {
        fs::remove(dir.path() / names[i]);
        if (i == special) {
          kind.make(dir.path() / names[i]);
        } else {
          write(names[i], entry_line("sign", names[i], 2 - static_cast<int>(i)) + "\n");
          expected.push_back(names[i]);
        }
      }
      EXPECT_EQ(results(get_activity(context(), 0)), expected);
    }
  }
}

TEST_F(LogCommandsTest, AHugeGenerationIsReadFromItsEndOnly) {
  // One GiB, mostly a hole: an old entry at its start, lines at its end.
  {
    std::ofstream out(dir.path() / "activity.jsonl.1", std::ios::binary);
    out << entry_line("sign", "too-old", 2) << "\n";
    out.seekp(std::streamoff{1} << 30);
    out << "\n" << entry_line("sign", "gen1-a", 3) << "\n" << entry_line("sign", "gen1-b", 4) << "\n";
  }
  write("activity.jsonl", entry_line("sign", "live", 5) + "\n");
  write("activity.jsonl.2", entry_line("sign", "gen2", 1) + "\n");
  auto run = vorlind::testing::run_forked([&] {
    return results(get_activity(context(), 0)) == std::vector<std::string>{"live", "gen1-b", "gen1-a", "gen2"} ? 0 : 1;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.peak_rss_bytes, 256u << 20);
}

// Bytes this process has read so far (every read and pread counts).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string name; io >> name;) {
    std::uint64_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

TEST_F(LogCommandsTest, AReadCostsByItsLimitNotByTheSizeOfTheLog) {
  // Three full generations of entries that the Activity view shows, one a second.
  std::size_t line_size = 0;
  int n = 0;
  for (const char* name : {"activity.jsonl.2", "activity.jsonl.1", "activity.jsonl"}) {
    std::string content;
    for (;;) {
      const std::string line = entry_line("sign", std::to_string(n), n) + "\n";
      if (content.size() + line.size() > kLogRotationBytes) break;
      line_size = std::max(line_size, line.size());
      content += line;
      ++n;
    }
    write(name, content);
  }
  for (std::size_t limit : {1u, 200u, 1024u}) {
    SCOPED_TRACE(limit);
    const std::uint64_t before = bytes_read_so_far();
    const auto newest = results(get_activity(context(), limit));
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_EQ(newest.size(), limit);
    EXPECT_EQ(newest.front(), std::to_string(n - 1));
    EXPECT_EQ(newest.back(), std::to_string(n - static_cast<int>(limit)));
    // The first read from the end, then at most twice what the entries
    // take with the lines of kLongestLineDelay before them.
    const std::size_t needed = limit + static_cast<std::size_t>(kLongestLineDelay.count()) + 1;
    EXPECT_LT(read, 64u * 1024 + 2 * needed * line_size) << "bytes read for " << limit << " entries";
  }
}

TEST_F(LogCommandsTest, LinesPassedOverStillEndTheLookBack) {
  // Signatures, then a long stretch of list requests (ten a second, which
  // get_activity passes over without parsing), then 200 signatures more.
  std::string content;
  int n = 0;
  for (; n < 100; ++n) content += entry_line("sign", "old", n) + "\n";
  std::size_t line_size = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string line = entry_line("list", "ok", n + i / 10) + "\n";
    line_size = std::max(line_size, line.size());
    content += line;
  }
  n += 2'000;
  for (int i = 0; i < 200; ++i, ++n) content += entry_line("sign", std::to_string(i), n) + "\n";
  ASSERT_LT(content.size(), kLogRotationBytes);
  write("activity.jsonl", content);
  const std::uint64_t before = bytes_read_so_far();
  const auto newest = results(get_activity(context(), 200));
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.front(), "199");
  EXPECT_EQ(newest.back(), "0");
  // The list requests' own time stamps end the look back: the 200 entries and
  // the list requests of kLongestLineDelay before them, not the whole stretch.
  const std::size_t needed = 200 + 10 * (static_cast<std::size_t>(kLongestLineDelay.count()) + 1);
  EXPECT_LT(read, 64u * 1024 + 2 * needed * line_size) << content.size() << " bytes in the file";
}

// The log as the recorder writes it: sign entries whose key names carry a
// sequence number and non-ASCII padding (so lines cross page boundaries and
// a write can stop inside a character).
class LogUnderWritersTest : public LogCommandsTest {
 protected:
  static ActivityEvent event(int sequence, std::size_t padding = 200) {
    ActivityEvent e;
    e.kind = "sign";
    e.client = "git";
    e.key_name = std::to_string(sequence) + " " + padded(padding);
    e.result = "ok";
    return e;
  }
  static std::string padded(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "ключ";
    return text;
  }
  // The sequence numbers of a reply, after checking each entry is whole.
  std::vector<int> sequences(const CommandResult& reply, std::size_t padding = 200) {
    std::vector<int> out;
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return out;
    for (const Json& entry : reply.value()) {
      const std::string name = entry["key_name"];
      const std::size_t space = name.find(' ');
      EXPECT_EQ(name.substr(space + 1), padded(padding)) << name.substr(0, space);
      out.push_back(std::stoi(name.substr(0, space)));
    }
    return out;
  }
  static std::vector<int> descending(int newest, int oldest) {
    std::vector<int> out;
    for (int n = newest; n >= oldest; --n) out.push_back(n);
    return out;
  }
  // A line that is no entry (readers skip it) filling the live file up to a
  // few bytes short of the rotation size, so that the next entry rotates.
  void record_full_line() {
    const std::uint64_t used = fs::exists(log().activity_path) ? fs::file_size(log().activity_path) : 0;
    std::lock_guard lock(log().file_lock);
    ASSERT_TRUE(log().activity_file.append(std::string(kLogRotationBytes - used - 20, 'x'), log().moves));
  }
  ActivityLog& log() { return *state->activity_log; }
  ShellAgentHooks hooks{app, state};
};

TEST_F(LogUnderWritersTest, AReaderStoppedMidwayNeverHoldsUpTheRecorder) {
  for (int n = 0; n < 30; ++n) {
    hooks.record_activity(event(n));
    if (n == 9 || n == 19) record_full_line();  // the next entry rotates
  }
  const std::vector<int> before = sequences(get_activity(context(), 0));
  ASSERT_EQ(before, descending(29, 0));

  std::promise<void> paused;
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  log().read_pauses.before_reading = [&](std::size_t generation) {
    if (generation != 1) return;
    paused.set_value();
    // A deadline only so that a recorder that waits for this reader fails
    // the test instead of hanging it.
    go_signal.wait_for(std::chrono::seconds(60));
  };
  std::atomic<bool> reader_done{false};
  std::future<CommandResult> read = std::async(std::launch::async, [&] {
    CommandResult reply = get_activity(context(), 0);
    reader_done = true;
    return reply;
  });
  ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // While the reader is stopped between two files: entries, two rotations
  // and a clearing, none of which may wait for it.
  record_full_line();
  hooks.record_activity(event(100));
  record_full_line();
  hooks.record_activity(event(101));
  EXPECT_TRUE(clear_activity(context()).ok());
  hooks.record_activity(event(102));
  EXPECT_FALSE(reader_done.load()) << "the recorder waited for the reader";
  go.set_value();

  // The reader answers the log as it stood when it began.
  EXPECT_EQ(sequences(read.get()), before);
  log().read_pauses = {};
  EXPECT_EQ(sequences(get_activity(context(), 0)), std::vector<int>{102});
}

TEST_F(LogUnderWritersTest, ARotationWhileTheFilesAreOpenedIsNotReadTwice) {
  for (int n = 0; n < 10; ++n) hooks.record_activity(event(n));
  record_full_line();
  // A rotation right after the live file was opened: the generation 1 the
  // reader opens next is that same file.
  bool rotated = false;
  log().read_pauses.after_opening = [&](std::size_t generation) {
    if (generation != 0 || rotated) return;
    rotated = true;
    hooks.record_activity(event(10));
  };
  EXPECT_EQ(sequences(get_activity(context(), 0)), descending(10, 0));
}

TEST_F(LogUnderWritersTest, ReadsDuringAppendsRotationsAndClearingsSeeOneMomentOfTheLog) {
  // Entries of about 2 KiB: a rotation every 2,500 or so.
  constexpr int kEntries = 8000;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int n = 0; n < kEntries; ++n) hooks.record_activity(event(n, 250));
    writing = false;
  });
  int reads = 0;
  while (writing.load()) {
    const auto read = sequences(get_activity(context(), 0), 250);
    // Newest first, each once, none missing in between: one run of the
    // sequence, whatever rotations or clearings came between the files.
    if (!read.empty()) {
      EXPECT_EQ(read, descending(read.front(), read.back())) << "read " << reads;
    }
    if (++reads % 16 == 0) EXPECT_TRUE(clear_activity(context()).ok());
  }
  writer.join();
  EXPECT_GT(reads, 0);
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
