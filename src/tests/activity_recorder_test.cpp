// The activity recorder on real files: routing, the shared 10-second
// throttle and the folding of floods (on an injected monotonic clock),
// rotation at the exact boundary,
// live files that cannot be written, and appends that fail or are killed
// part-way (a file size limit, strace at the exact system call).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <numeric>
#include <filesystem>
#include <fstream>

#include "activity/activity_entry.h"
#include "shell/activity_files.h"
#include "shell/activity_interest.h"
#include "shell/commands.h"
#include "shell/shell_hooks.h"
#include "src/tests/recording_shell_app.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class ActivityRecorderTest : public ::testing::Test {
 protected:
  ActivityRecorderTest() {
    log->monotonic_clock = [this] { return now; };
  }

  ActivityEvent event(std::string kind, std::string result) {
    ActivityEvent e;
    e.kind = std::move(kind);
    e.key_id = "vorlind-0123456789abcdef0123456789abcdef";
    e.key_name = "work";
    e.client = "git";
    e.client_path = "/usr/bin/git";
    e.client_pid = 4242;
    e.client_executable = "/usr/bin/ssh";
    e.result = std::move(result);
    return e;
  }
  std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Event names in order, without payloads.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& call : app->calls()) out.push_back(call.substr(0, call.find(' ', 5)));
    return out;
  }
  vorlind::testing::TempDir dir;
  std::shared_ptr<testing::RecordingShellApp> app = std::make_shared<testing::RecordingShellApp>();
  std::shared_ptr<ActivityLog> log =
      std::make_shared<ActivityLog>(dir.path() / "activity.jsonl", dir.path() / "connections.jsonl");
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::shared_ptr<AppState> state = [this] {
    auto state = std::make_shared<AppState>();
    state->activity_log = log;
    return state;
  }();
  ShellAgentHooks hooks{app, state};
};

// The lines of the live file as get_activity would read them.
std::vector<std::string> results_read(const ActivityLog& log) {
  std::vector<std::string> out;
  for (const auto& entry : read_newest_entries(log.activity_path, log.moves, 0, [](const ActivityEntry&) { return true; })) {
    out.push_back(entry.result);
  }
  return out;
}

TEST_F(ActivityRecorderTest, RoutesByKindAndAnnouncesTheLine) {
  hooks.record_activity(event("sign", "ok"));
  hooks.record_activity(event("connection", "rejected-client-identity"));
  hooks.record_activity(event("Connection", "ok"));
  auto activity = lines(log->activity_path);
  auto connections = lines(log->connections_path);
  ASSERT_EQ(activity.size(), 2u);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_NE(activity[1].find(R"("kind":"Connection")"), std::string::npos);
  // The line and the event payload are the same characters.
  auto calls = app->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "emit activity " + activity[0]);
  EXPECT_EQ(calls[1], "emit activity " + connections[0]);
  Json entry = Json::parse(activity[0]);
  std::vector<std::string> keys;
  for (auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "key_id", "key_name", "client", "client_path", "client_pid",
                                            "client_executable", "result"}));
  EXPECT_TRUE(entry["ts"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(vorlind::testing::read_file(log->activity_path).find('\r'), std::string::npos);
}

TEST_F(ActivityRecorderTest, ListRequestsAreLoggedButNeverSentToThePage) {
  // The page shows no list requests: their events would only crowd out
  // those it shows.
  hooks.record_activity(event("list", "ok"));
  hooks.record_activity(event("sign", "ok"));
  hooks.record_activity(event("List", "ok"));  // another kind, which the page shows
  hooks.record_activity(event("list", "ok"));
  auto written = lines(log->activity_path);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"emit activity " + written[1], "emit activity " + written[2]}));
}

TEST_F(ActivityRecorderTest, ASignaturesEventsOutrankWhatAnyClientCanCauseAtWill) {
  struct Case {
    const char* kind;
    std::string result;
    int interest;
  };
  const Case cases[] = {
      {"sign", "requested", kSignatureActivity},
      {"sign", "ok", kSignatureActivity},
      {"sign", "denied", kSignatureActivity},
      {"sign", "error: the TPM refused (0x0000098e)", kSignatureActivity},
      {"sign", "unknown-key", kRoutineActivity},
      {"sign", "unverified-destination", kRoutineActivity},
      {"sign", "approval-busy", kRoutineActivity},
      {"sign", "approval-cooldown", kRoutineActivity},
      {"sign", "unidentified-client", kRoutineActivity},
      {"sign", "okay", kRoutineActivity},
      {"sign", "\"ok\"", kRoutineActivity},
      {"connection", "rejected-client-identity", kRoutineActivity},
      {"connection", "ok", kRoutineActivity},
      {"Sign", "ok", kRoutineActivity},
  };
  // Texts a client chooses cannot pass for the result.
  const std::string forged = R"(x","result":"ok"})";
  std::uint32_t pid = 7000;
  for (const Case& c : cases) {
    for (const std::string& text : {std::string("work"), forged}) {
      SCOPED_TRACE(std::string(c.kind) + " " + c.result + " / " + text);
      ActivityEvent e = event(c.kind, c.result);
      e.key_name = e.client_path = text;
      e.client = text;
      e.client_pid = ++pid;  // each from a process of its own, so none is folded
      hooks.record_activity(std::move(e));
      const std::string call = app->calls().back();
      ASSERT_TRUE(call.starts_with("emit activity {")) << call;
      EXPECT_EQ(activity_event_interest(std::string_view(call).substr(14)), c.interest) << call;
    }
  }
}

TEST_F(ActivityRecorderTest, ALiveFileChangedBehindTheProgramsBackIsNoticedAtTheNextLine) {
  // The live file stays open between lines: whatever happens to it in
  // between, the next line goes to the file the path names then, or fails
  // at once naming it, and never into a file that is no longer the log.
  const fs::path live = log->activity_path;
  const fs::path moved = dir.path() / "moved.jsonl";
  const std::string name = live.string();
  std::string other_line;
  {
    ActivityEntry other = make_activity_entry(event("sign", "other"), UtcTimestamp::now());
    other_line = serialize_activity_entry(other) + "\n";
  }
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> read_after;  // results get_activity reads, newest first
    std::string error;                    // of the next line; empty when it is written
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(live); }, {"next"}, ""},
      {"renamed away", [&] { fs::rename(live, moved); }, {"next"}, ""},
      {"replaced by another file",
       [&] {
         std::ofstream(moved, std::ios::binary) << other_line;
         fs::rename(moved, live);
       },
       {"next", "other"}, ""},
      {"emptied", [&] { fs::resize_file(live, 0); }, {"next"}, ""},
      {"cut in the middle of its line", [&] { fs::resize_file(live, 30); }, {"next"}, ""},
      {"cleared by the page",
       [&] { ASSERT_TRUE(clear_activity(CommandContext{app, state}).ok()); }, {"next"}, ""},
      {"replaced by a FIFO",
       [&] {
         fs::remove(live);
         ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
       },
       {}, name + " is not a regular file"},
      {"replaced by a folder",
       [&] {
         fs::remove(live);
         fs::create_directory(live);
       },
       {}, "open " + name + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(live);
    fs::remove_all(moved);
    hooks.record_activity(event("sign", "first"));
    c.change();
    ::testing::internal::CaptureStderr();
    hooks.record_activity(event("sign", "next"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.error.empty() ? "" : "failed to append security activity log: " + c.error + "\n");
    EXPECT_EQ(results_read(*log), c.read_after);
    if (fs::exists(moved)) EXPECT_EQ(lines(moved).size(), 1u) << "the line went into the file moved away";
    // The process holds no descriptor of a log file that was deleted.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      const std::string target = fs::read_symlink(fd.path(), ignored).string();
      EXPECT_FALSE(target.starts_with(dir.path().string()) && target.ends_with(" (deleted)")) << target;
    }
    // Once the path holds a regular file again, lines go there.
    if (!c.error.empty()) {
      fs::remove_all(live);
      hooks.record_activity(event("sign", "again"));
      EXPECT_EQ(results_read(*log), std::vector<std::string>{"again"});
    }
  }
}

TEST_F(ActivityRecorderTest, RefusedApprovalsShareOneTenSecondWindow) {
  hooks.record_activity(event("sign", "approval-cooldown"));  // first after start: written
  now += seconds(3);
  hooks.record_activity(event("sign", "approval-busy"));  // inside the window: dropped
  hooks.record_activity(event("sign", "ok"));             // never throttled, moves nothing
  now += seconds(7) - std::chrono::nanoseconds(1);
  hooks.record_activity(event("sign", "approval-busy"));  // 1 ns short of 10 s: dropped
  now += std::chrono::nanoseconds(1);
  hooks.record_activity(event("sign", "approval-busy"));  // 10 s exactly: written
  now -= seconds(1);
  hooks.record_activity(event("sign", "approval-cooldown"));  // clock before the stored instant: dropped

  auto written = lines(log->activity_path);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_NE(written[0].find("approval-cooldown"), std::string::npos);
  EXPECT_NE(written[1].find(R"("result":"ok")"), std::string::npos);
  EXPECT_NE(written[2].find("approval-busy"), std::string::npos);
  EXPECT_EQ(events(), std::vector<std::string>(6, "emit activity"));
}

// The entries of one log written for this process with this kind and
// result, in file order.
std::vector<ActivityEntry> written_by(const fs::path& file, std::uint32_t pid, std::string_view kind,
                                      std::string_view result) {
  std::vector<ActivityEntry> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto entry = read_activity_entry(line);
    if (entry && entry->client_pid == pid && entry->kind == kind && entry->result == result) out.push_back(std::move(*entry));
  }
  return out;
}

// How many entries the lines stand for.
std::uint64_t entries_counted(const std::vector<ActivityEntry>& lines) {
  return std::accumulate(lines.begin(), lines.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const ActivityEntry& e) { return sum + e.count.value_or(1); });
}

TEST_F(ActivityRecorderTest, AFloodFromOneProcessIsFoldedIntoLinesThatCarryTheirCount) {
  struct Case {
    const char* kind;
    const char* result;
  };
  const Case cases[] = {
      {"list", "ok"},
      {"sign", "unknown-key"},
      {"sign", "unverified-destination"},
      {"sign", "unidentified-client"},
      {"connection", "rejected-client-identity"},
  };
  std::uint32_t pid = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.result);
    ActivityEvent routine = event(c.kind, c.result);
    routine.client_pid = ++pid;
    const fs::path file = std::string_view(c.kind) == "connection" ? log->connections_path : log->activity_path;
    // Far more than a person could cause in one second: the first few are
    // written one by one, the rest held back.
    for (int n = 0; n < 305; ++n) hooks.record_activity(routine);
    auto written = written_by(file, pid, c.kind, c.result);
    ASSERT_EQ(written.size(), kIndividualPerSecond);
    EXPECT_TRUE(std::ranges::none_of(written, [](const ActivityEntry& e) { return e.count.has_value(); }));

    // A signature of the same process meanwhile: each of its entries is
    // written at once, one by one, and told to the page.
    for (const char* outcome : {"requested", "ok"}) {
      ActivityEvent signature = event("sign", outcome);
      signature.client_pid = pid;
      hooks.record_activity(signature);
      const auto signed_lines = written_by(log->activity_path, pid, "sign", outcome);
      ASSERT_EQ(signed_lines.size(), 1u);
      EXPECT_FALSE(signed_lines[0].count);
      EXPECT_EQ(app->calls().back(), "emit activity " + serialize_activity_entry(signed_lines[0]));
    }

    // Once the interval has ended, the next entry brings the folded line
    // first: the held-back entries' content with their count.
    now += seconds(1);
    hooks.record_activity(routine);
    written = written_by(file, pid, c.kind, c.result);
    ASSERT_EQ(written.size(), kIndividualPerSecond + 1);
    ActivityEntry expected = make_activity_entry(routine, written.back().ts);
    expected.count = 300;
    EXPECT_EQ(written.back(), expected);
    if (std::string_view(c.kind) != "list") {
      EXPECT_EQ(app->calls().back(), "emit activity " + serialize_activity_entry(written.back()));
    }
  }
}

TEST_F(ActivityRecorderTest, AFloodThatGoesOnCostsAHandfulOfLinesAndLosesNoCount) {
  ActivityEvent flood = event("sign", "unknown-key");
  flood.client_pid = 6000;
  ActivityEvent person = event("list", "ok");
  person.client_pid = 6001;
  // Ten minutes of a request every 10 ms from one process, and meanwhile a
  // list request every 2 s from another.
  std::uint64_t flooded = 0, listed = 0;
  for (int tick = 0; tick < 60'000; ++tick, now += std::chrono::milliseconds(10)) {
    hooks.record_activity(flood);
    ++flooded;
    if (tick % 200 == 0) {
      hooks.record_activity(person);
      ++listed;
    }
  }
  // The flood's last fold falls due, then a whole interval passes without
  // a request: its process is back to lines of its own.
  for (int quiet = 0; quiet < 2; ++quiet) {
    now += kLongestFoldInterval;
    hooks.record_activity(person);
    ++listed;
  }
  const auto lines_of_flood = written_by(log->activity_path, 6000, "sign", "unknown-key");
  EXPECT_LE(lines_of_flood.size(), 30u);
  EXPECT_EQ(entries_counted(lines_of_flood), flooded);
  const auto lines_of_person = written_by(log->activity_path, 6001, "list", "ok");
  EXPECT_EQ(lines_of_person.size(), listed);
  EXPECT_TRUE(std::ranges::none_of(lines_of_person, [](const ActivityEntry& e) { return e.count.has_value(); }));

  for (std::size_t n = 0; n < kIndividualPerSecond; ++n) hooks.record_activity(flood);
  EXPECT_EQ(written_by(log->activity_path, 6000, "sign", "unknown-key").size(), lines_of_flood.size() + kIndividualPerSecond);
}

TEST_F(ActivityRecorderTest, HeldBackCountsAreWrittenWithoutAFurtherEntryAndAtTheEnd) {
  // One process that floods, and a flood of a process per request (folded
  // by all processes together): with the program's own clock and the
  // thread the program starts, the folded line comes when its interval
  // ends, though no entry follows; counts still held back when the hooks
  // end (the program quits) are written then.
  struct Case {
    const char* what;
    bool process_per_entry;
  };
  const Case cases[] = {{"one process", false}, {"a process per entry", true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "round-" + std::to_string(++round);
    std::uint32_t pid = 30000;
    auto next = [&] {
      ActivityEvent e = event("list", "ok");
      e.client_path = e.client_executable = "/usr/bin/" + name;
      if (c.process_per_entry) e.client_pid = ++pid;
      return e;
    };
    // The lines of this round, and the entries they stand for.
    auto counted = [&](const fs::path& file) {
      std::uint64_t sum = 0;
      std::ifstream in(file, std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        auto entry = read_activity_entry(line);
        if (entry && entry->client_executable == "/usr/bin/" + name) sum += entry->count.value_or(1);
      }
      return sum;
    };
    auto timed = std::make_shared<ActivityLog>(dir.path() / (name + ".jsonl"), dir.path() / (name + "-c.jsonl"));
    auto timed_state = std::make_shared<AppState>();
    timed_state->activity_log = timed;
    {
      ShellAgentHooks program_hooks{app, timed_state};
      program_hooks.start_writing_due_folds();
      std::uint64_t recorded = 0;
      do {
        program_hooks.record_activity(next());
        ++recorded;
      } while (counted(timed->activity_path) == recorded && recorded < 2000);
      ASSERT_LT(counted(timed->activity_path), recorded) << "nothing was held back";
      EXPECT_TRUE(vorlind::testing::wait_until([&] { return counted(timed->activity_path) == recorded; },
                                               std::chrono::seconds(90)))
          << counted(timed->activity_path) << " of " << recorded;
    }

    // On the test's clock, which stands still: the end writes what is held.
    auto ending_log = std::make_shared<ActivityLog>(dir.path() / (name + "-end.jsonl"), dir.path() / (name + "-e.jsonl"));
    ending_log->monotonic_clock = [this] { return now; };
    auto ending_state = std::make_shared<AppState>();
    ending_state->activity_log = ending_log;
    std::uint64_t recorded = 0;
    {
      ShellAgentHooks ending{app, ending_state};
      do {
        ending.record_activity(next());
        ++recorded;
      } while (counted(ending_log->activity_path) == recorded && recorded < 2000);
      for (int n = 0; n < 50; ++n, ++recorded) ending.record_activity(next());
      EXPECT_LT(counted(ending_log->activity_path), recorded);
    }
    EXPECT_EQ(counted(ending_log->activity_path), recorded);
  }
}

// What a log's files hold: their lines read back (oldest file first) and
// their size together.
struct LogContents {
  std::vector<ActivityEntry> entries;
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
};
LogContents contents_of(const fs::path& live) {
  LogContents out;
  for (const fs::path& file : {fs::path(live.string() + ".2"), fs::path(live.string() + ".1"), live}) {
    if (!fs::exists(file)) continue;
    ++out.files;
    out.bytes += fs::file_size(file);
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (auto entry = read_activity_entry(line)) out.entries.push_back(std::move(*entry));
    }
  }
  return out;
}

// A text of `chars` four-byte characters: the longest a client's path or
// executable is shown (a long path makes a line of about 2.2 KB).
std::string long_text(std::string_view prefix, std::size_t chars = 240) {
  std::string text(prefix);
  for (std::size_t i = 0; i < chars; ++i) text += "\xF0\x9D\x94\xB8";  // U+1D538
  return text;
}

TEST_F(ActivityRecorderTest, ThousandsOfShortLivedProcessesLeaveASignatureInTheLogsAndTheView) {
  // Processes are as cheap as connections: each of these sends a few
  // routine requests and ends, so no process ever floods on its own.
  struct Case {
    const char* what;
    int processes;
    int each;  // requests of one process, at once
    const char* kind;
    const char* result;
    bool own_program;  // each process a program of its own
    std::chrono::milliseconds apart;
  };
  const Case cases[] = {
      {"children of one program, 5 unknown keys each", 2400, 5, "sign", "unknown-key", false, std::chrono::milliseconds(20)},
      {"ssh-add -l in a loop", 9000, 1, "list", "ok", false, std::chrono::milliseconds(5)},
      {"each a program of its own", 2400, 5, "sign", "unverified-destination", true, std::chrono::milliseconds(20)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / ("round-" + std::to_string(++round));
    fs::create_directories(folder);
    auto round_log = std::make_shared<ActivityLog>(folder / "activity.jsonl", folder / "connections.jsonl");
    round_log->monotonic_clock = [this] { return now; };
    auto round_state = std::make_shared<AppState>();
    round_state->activity_log = round_log;
    app = std::make_shared<testing::RecordingShellApp>();
    {
      ShellAgentHooks round_hooks{app, round_state};
      // A signature first, as the user makes it.
      for (const char* outcome : {"requested", "ok"}) {
        ActivityEvent signature = event("sign", outcome);
        signature.client = "ssh-keygen";
        signature.client_path = signature.client_executable = "/usr/bin/ssh-keygen";
        signature.client_pid = 100;
        round_hooks.record_activity(signature);
      }
      now += seconds(1);
      for (int p = 0; p < c.processes; ++p, now += c.apart) {
        ActivityEvent routine = event(c.kind, c.result);
        routine.client = c.own_program ? "flood-" + std::to_string(p) : "flood";
        routine.client_path = routine.client_executable =
            long_text(c.own_program ? "/home/u/bin/" + std::to_string(p) + "/" : "/home/u/bin/");
        if (std::string_view(c.result) == "unknown-key") routine.key_id = routine.key_name = std::nullopt;
        routine.client_pid = static_cast<std::uint32_t>(10'000 + p);
        for (int n = 0; n < c.each; ++n) round_hooks.record_activity(routine);
      }
      // The view, read as the flood ends, lists the signature.
      auto listed = get_activity(CommandContext{app, round_state}, 200);
      ASSERT_TRUE(listed.ok());
      std::vector<std::string> signature;
      for (const Json& entry : listed.value()) {
        if (entry["client_pid"] == 100) signature.push_back(entry["result"]);
      }
      EXPECT_EQ(signature, (std::vector<std::string>{"ok", "requested"}));
    }

    // The logs stand for every request, in a few lines that say how many
    // processes they come from, and keep the signature's own lines.
    const LogContents log = contents_of(round_log->activity_path);
    EXPECT_EQ(log.files, 1u) << "the flood rotated the log";
    EXPECT_LT(log.bytes, 200'000u);
    std::vector<std::string> signature;
    std::uint64_t flood = 0, processes_told = 0;
    bool several_clients = false;
    for (const ActivityEntry& entry : log.entries) {
      if (entry.client_pid == 100u) {
        EXPECT_FALSE(entry.count);
        signature.push_back(entry.result);
        continue;
      }
      EXPECT_EQ(entry.result, c.result);
      flood += entry.count.value_or(1);
      if (entry.processes) {
        EXPECT_GE(*entry.processes, 2u);
        EXPECT_FALSE(entry.client_pid) << "a line of several processes names none of them";
        processes_told += *entry.processes;
      }
      several_clients = several_clients || entry.client == kSeveralClients;
    }
    EXPECT_EQ(signature, (std::vector<std::string>{"requested", "ok"}));
    EXPECT_EQ(flood, static_cast<std::uint64_t>(c.processes) * c.each);
    EXPECT_GT(processes_told, static_cast<std::uint64_t>(c.processes) * 9 / 10);
    EXPECT_EQ(several_clients, c.own_program) << "programs of their own fill the room for lines of their own";
  }
}

TEST_F(ActivityRecorderTest, AFloodThatPausesNowAndThenStillCostsLittleOfTheLog) {
  // Bursts of short-lived processes with long paths, each sending one
  // unknown key, with pauses of every length between them, for an hour: a
  // flood that stops before its folding has settled and starts again, and
  // one that trickles just below the pace that would fold it.
  struct Case {
    int burst;
    std::chrono::milliseconds pause;
    bool own_programs = false;  // each process a program of its own
  };
  const Case cases[] = {{200, std::chrono::milliseconds(500)}, {200, seconds(2)},  {200, seconds(5)},
                        {200, seconds(20)},                    {200, seconds(65)}, {200, seconds(130)},
                        {200, seconds(300)},                   {15, seconds(60)},  {1, std::chrono::milliseconds(4500)},
                        {200, std::chrono::milliseconds(500), true},               {200, seconds(65), true}};
  int round = 0;
  for (const auto [burst, pause, own_programs] : cases) {
    SCOPED_TRACE(std::to_string(burst) + " processes, then a pause of " + std::to_string(pause.count()) + " ms" +
                 (own_programs ? ", each a program of its own" : ""));
    const fs::path folder = dir.path() / ("pauses-" + std::to_string(++round));
    fs::create_directories(folder);
    auto round_log = std::make_shared<ActivityLog>(folder / "activity.jsonl", folder / "connections.jsonl");
    round_log->monotonic_clock = [this] { return now; };
    auto round_state = std::make_shared<AppState>();
    round_state->activity_log = round_log;
    std::uint64_t sent = 0;
    {
      ShellAgentHooks round_hooks{app, round_state};
      const auto end = now + std::chrono::hours(1);
      std::uint32_t pid = 10'000;
      while (now < end) {
        for (int p = 0; p < burst; ++p, now += std::chrono::milliseconds(5)) {
          ActivityEvent routine = event("sign", "unknown-key");
          routine.key_id = routine.key_name = std::nullopt;
          routine.client_pid = ++pid;
          routine.client_path = routine.client_executable =
              long_text(own_programs ? "/home/u/bin/" + std::to_string(pid) + "/" : "/home/u/bin/");
          round_hooks.record_activity(routine);
          ++sent;
        }
        now += pause;
      }
    }
    const LogContents log = contents_of(round_log->activity_path);
    std::uint64_t counted = 0;
    for (const ActivityEntry& entry : log.entries) counted += entry.count.value_or(1);
    EXPECT_EQ(counted, sent);
    // About what all processes together may write one by one in an hour,
    // and a little more: the log's 15 MiB last for hours.
    EXPECT_LT(log.bytes, kTogetherBurstBytes + 3600 * kTogetherBytesPerSecond + 200'000) << log.entries.size() << " lines";
  }
}

TEST_F(ActivityRecorderTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const ActivityEvent e = event("sign", "ok");
  // The exact boundary with a line of known length (a recorded entry's
  // length depends on its time stamp's fraction digits).
  const std::string object(79, 'x');
  {
    std::ofstream(log->activity_path, std::ios::binary) << std::string(kLogRotationBytes - 81, 'a') << '\n';
  }
  ASSERT_TRUE(log->activity_file.append(object, log->moves).ok());  // exactly the limit: no rotation
  EXPECT_EQ(fs::file_size(log->activity_path), kLogRotationBytes);
  EXPECT_FALSE(fs::exists(dir.path() / "activity.jsonl.1"));

  {
    std::ofstream(log->activity_path, std::ios::binary | std::ios::trunc) << std::string(kLogRotationBytes - 81, 'b') << '\n';
    std::ofstream(dir.path() / "activity.jsonl.1", std::ios::binary) << "gen1";
    std::ofstream(dir.path() / "activity.jsonl.2", std::ios::binary) << "gen2";
  }
  ASSERT_TRUE(log->activity_file.append(object + "x", log->moves).ok());  // one byte more: rotate first
  EXPECT_EQ(vorlind::testing::read_file(log->activity_path), object + "x\n");
  EXPECT_EQ(fs::file_size(dir.path() / "activity.jsonl.1"), kLogRotationBytes - 80);
  EXPECT_EQ(vorlind::testing::read_file(dir.path() / "activity.jsonl.2"), "gen1");

  // Through the recorder: a live file that one more line would overfill is
  // rotated, with no older generation present.
  fs::remove(dir.path() / "activity.jsonl.1");
  fs::remove(dir.path() / "activity.jsonl.2");
  { std::ofstream(log->activity_path, std::ios::binary | std::ios::trunc) << std::string(kLogRotationBytes - 11, 'c') << '\n'; }
  hooks.record_activity(e);
  EXPECT_EQ(lines(log->activity_path).size(), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / "activity.jsonl.1"), kLogRotationBytes - 10);
  EXPECT_FALSE(fs::exists(dir.path() / "activity.jsonl.2"));

  // A line longer than the limit goes into an empty live file, which is not
  // rotated away for it.
  fs::remove(dir.path() / "activity.jsonl.1");
  { std::ofstream(log->activity_path, std::ios::binary | std::ios::trunc); }
  ASSERT_TRUE(log->activity_file.append(std::string(kLogRotationBytes, 'y'), log->moves).ok());
  EXPECT_EQ(fs::file_size(log->activity_path), kLogRotationBytes + 1);
  EXPECT_FALSE(fs::exists(dir.path() / "activity.jsonl.1"));
}

TEST_F(ActivityRecorderTest, LiveFilesThatCannotBeWrittenAreReportedByNameAtOnce) {
  const fs::path live = log->activity_path;
  const std::string name = live.string();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(live); }, "open " + name + ": Is a directory (os error 21)"},
      // Opening a FIFO to write waits for a reader: the agent's request
      // would hang, and every later one behind the file lock.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0); }, name + " is not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", live); }, name + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(live);
    c.make();
    app = std::make_shared<testing::RecordingShellApp>();
    ShellAgentHooks fresh{app, state};
    ::testing::internal::CaptureStderr();
    fresh.record_activity(event("sign", "ok"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to append security activity log: " + c.error + "\n");
    auto calls = app->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "emit audit-error " + Json(c.error).dump());
    EXPECT_TRUE(calls[1].starts_with("emit activity {")) << calls[1];
    // The other log is written as ever.
    fresh.record_activity(event("connection", "rejected-client-identity"));
    EXPECT_EQ(app->calls().size(), 3u);
  }
  EXPECT_EQ(lines(log->connections_path).size(), std::size(cases));
}

TEST_F(ActivityRecorderTest, AnAppendThatFailsPartWayIsCutBack) {
  hooks.record_activity(event("sign", "first"));
  const std::string before = vorlind::testing::read_file(log->activity_path);
  // A file size limit 40 bytes past the end: the kernel writes 40 bytes of
  // the line and refuses the rest, as a disk that fills up does.
  auto run = vorlind::testing::run_forked([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{before.size() + 40, before.size() + 40};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    ::testing::internal::CaptureStderr();
    hooks.record_activity(event("sign", "lost"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    return err == "failed to append security activity log: write " + log->activity_path.string() +
                      ": File too large (os error 27)\n"
               ? 0
               : 4;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(vorlind::testing::read_file(log->activity_path), before);
  // The next entry is read back whole.
  hooks.record_activity(event("sign", "next"));
  EXPECT_EQ(results_read(*log), (std::vector<std::string>{"next", "first"}));
}

TEST_F(ActivityRecorderTest, ALineCutOffEarlierNeverSwallowsTheNextOne) {
  hooks.record_activity(event("sign", "first"));
  const std::string whole = vorlind::testing::read_file(log->activity_path);
  // What a writer killed in the middle of its line leaves behind.
  { std::ofstream(log->activity_path, std::ios::binary | std::ios::app) << whole.substr(0, 50); }
  hooks.record_activity(event("sign", "next"));
  EXPECT_EQ(results_read(*log), (std::vector<std::string>{"next", "first"}));
  EXPECT_EQ(lines(log->activity_path).size(), 3u);
}

TEST_F(ActivityRecorderTest, ARotationKilledBetweenItsRenamesLosesNoGeneration) {
  const std::string full = std::string(kLogRotationBytes - 6, 'a') + "\n";
  const fs::path gen1 = dir.path() / "activity.jsonl.1";
  const fs::path gen2 = dir.path() / "activity.jsonl.2";
  { std::ofstream(log->activity_path, std::ios::binary) << full; }
  { std::ofstream(gen1, std::ios::binary) << "generation 1\n"; }
  { std::ofstream(gen2, std::ios::binary) << "generation 2\n"; }
  // The writer dies as it enters its second rename (live file to generation 1).
  auto killed = vorlind::testing::run_program(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
       "inject=rename,renameat,renameat2:signal=SIGKILL:when=2", VORLIND_ACTIVITY_LOG_WRITER,
       log->activity_path.string(), R"({"line":"killed"})"});
  ASSERT_NE(killed.exit_code, 0) << killed.err;
  ASSERT_FALSE(fs::exists(gen1));
  ASSERT_EQ(vorlind::testing::read_file(gen2), "generation 1\n");

  // The next rotation keeps the older generation and moves the full file on.
  ASSERT_TRUE(log->activity_file.append(R"({"line":"next"})", log->moves).ok());
  EXPECT_EQ(vorlind::testing::read_file(gen2), "generation 1\n");
  EXPECT_EQ(vorlind::testing::read_file(gen1), full);
  EXPECT_EQ(vorlind::testing::read_file(log->activity_path), "{\"line\":\"next\"}\n");
}

TEST_F(ActivityRecorderTest, TextsThatAreNotUtf8NeverStopTheRecorder) {
  ActivityEvent e = event("sign", "ok");
  e.client = std::string("bad\xff\xfe", 5);
  e.key_name = std::string("\xc3", 1);
  hooks.record_activity(e);
  auto written = lines(log->activity_path);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("bad\xEF\xBF\xBD"), std::string::npos);
  auto calls = app->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "emit activity " + written[0]);
}

}  // namespace
}  // namespace vorlind::shell
