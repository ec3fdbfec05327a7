// Kills the key store's writers at their file and TPM system calls, or makes
// one of their writes, flushes, renames or removals fail (EIO, ENOSPC), and
// checks what the user would find afterwards. Each store command
// (set-policy-pin, create, delete, retry, discard) runs in vorlind-harness
// under strace, which kills it at the N-th call of one system call
// (inject=CALL:signal=KILL:when=N) or fails that call (error=EIO). Then, on
// swtpm with what the process left flushed (as the kernel's resource manager
// would):
//   - the store opens, and a state that is not verified is left through retry
//     or discard with the policy PIN;
//   - every key the user was told about before the command is still listed
//     under its name and signs through the agent with its PIN, and so does
//     every other listed key (no key without its PIN settings, no
//     "recovered-" leftovers);
//   - a key whose delete went through does not come back through a later
//     discard;
//   - no temporary file of the killed writer is left;
//   - the command run again completes;
//   - a command that failed with an error answered as things are: a create
//     or delete that answered success has happened, and a delete that
//     answered failure left its key listed and signing.
// A discard after each damaged-file scene (the PIN salt, the policy key file
// with a changed byte or cut, the enrollment marker, the high-water mark,
// keys.json cut, and two files at once) also meets EIO and ENOSPC at every
// open and read, and its answer is checked against the records of
// keys.json: a discard that answered success keeps every record the
// unfaulted discard keeps (name, PIN salt, destinations); one that failed,
// or was killed, left the store's files as they were (a backup copy aside),
// or left keys.json as it was, or, once it replaced keys.json, still holds
// every such record there. A discard that answered failure never resealed
// keys.json (it may have left its records as an unsigned key list on the way
// to a new policy key), and never answers as for a cleared TPM. Four scenes
// fault only part of the calls: those on the user key files, which tell a
// damaged policy key file from a cleared TPM (an error there strikes every
// later call too; a start then never says the policy key is absent), and
// those after a discard's seal (the mark and marker writes), where every
// answer must be success.
//
// VORLIND_CRASH_POINTS sets how many points each command gets, for kills and
// for errors alike: a number (spread evenly over all of them; the default
// keeps the run short) or "all".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/key_records.h"
#include "tests/support/swtpm.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::run_program;

constexpr char kHarness[] = VORLIND_HARNESS;
constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "1234";

// The system calls through which the store reaches its files and the TPM
// (a TPM command is a write on the TCTI's socket).
const std::vector<std::string> kKillCalls = {"openat", "write",  "fsync",  "fdatasync", "rename", "renameat",
                                             "renameat2", "link", "linkat", "unlink",   "unlinkat", "ftruncate",
                                             "mkdir",  "connect"};

// The calls whose failure the store must survive as well as a kill: what it
// writes (files and TPM commands alike), flushes, renames and removes.
const std::vector<std::string> kErrorCalls = {"write",  "fsync",    "fdatasync", "rename",
                                              "renameat", "renameat2", "unlink",    "unlinkat"};
// A full disk shows in writes, flushes and renames; a removal never needs room.
const std::set<std::string> kNoSpaceCalls = {"write", "fsync", "fdatasync", "rename", "renameat", "renameat2"};

enum class Fault { Kill, Eio, NoSpace };

struct KillPoint {
  std::string call;
  int nth;
  Fault fault = Fault::Kill;
};

std::string describe(const KillPoint& point) {
  const char* how = point.fault == Fault::Kill ? "killed at " : point.fault == Fault::Eio ? "EIO at " : "ENOSPC at ";
  return how + point.call + " #" + std::to_string(point.nth);
}

std::string strace_action(Fault fault) {
  switch (fault) {
    case Fault::Kill:
      return "signal=KILL";
    case Fault::Eio:
      return "error=EIO";
    case Fault::NoSpace:
      return "error=ENOSPC";
  }
  return "";
}

// Every error point of the counted calls: EIO at each, and ENOSPC where a
// full disk shows.
std::vector<KillPoint> error_points(const std::vector<KillPoint>& counted) {
  std::vector<KillPoint> points;
  for (const KillPoint& point : counted) {
    if (std::find(kErrorCalls.begin(), kErrorCalls.end(), point.call) == kErrorCalls.end()) continue;
    points.push_back({point.call, point.nth, Fault::Eio});
    if (kNoSpaceCalls.count(point.call)) points.push_back({point.call, point.nth, Fault::NoSpace});
  }
  return points;
}

std::optional<std::size_t> points_wanted() {
  const char* value = std::getenv("VORLIND_CRASH_POINTS");
  if (value && std::string(value) == "all") return std::nullopt;
  if (value && std::atoi(value) > 0) return static_cast<std::size_t>(std::atoi(value));
  return 6;
}

// `wanted` points spread evenly over `all`, the first and last included.
std::vector<KillPoint> spread(const std::vector<KillPoint>& all, std::optional<std::size_t> wanted) {
  if (!wanted || *wanted >= all.size()) return all;
  std::vector<KillPoint> chosen;
  for (std::size_t i = 0; i < *wanted; ++i) {
    chosen.push_back(all[i * (all.size() - 1) / std::max<std::size_t>(1, *wanted - 1)]);
  }
  return chosen;
}

// What a scenario tells the checks: the keys the user was told about before
// the command, and the key the command creates or deletes.
struct Expectation {
  std::vector<std::string> kept;
  std::string created;
  std::string deleted;
};

class CrashLoopTest;

struct Scenario {
  std::string test_name;
  std::string name;
  // Builds the starting store; returns the command to kill and what the
  // user was told before it.
  std::function<std::pair<std::vector<std::string>, Expectation>(CrashLoopTest&)> prepare;
  // A discard of a damaged store: errors also at opens and reads, and its
  // records checked after every point.
  bool damaged = false;
  // Only the calls on these files (strace -P), when given.
  std::function<std::vector<fs::path>(CrashLoopTest&)> only_files;
  // Only the calls after the discard's seal (the last rename onto keys.json).
  bool after_seal = false;
  // An injected error strikes that call and every later one (a disk that
  // has started failing), not that call alone.
  bool from_then_on = false;
};

class CrashLoopTest : public testing::SwtpmTest, public ::testing::WithParamInterface<Scenario> {
 public:
  using SwtpmTest::home;
  using SwtpmTest::restart_tpm_fresh;
  void TearDown() override {
    stop_agent();
    SwtpmTest::TearDown();
  }

  fs::path data_folder() { return home().data_home() / "Vorlind"; }
  fs::path metadata() { return data_folder() / "keys.json"; }
  fs::path snapshot_folder() { return home().root() / "snapshot"; }

  Json harness(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHarness};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv);
    auto parsed = Json::parse(run.out, nullptr, false);
    if (parsed.is_discarded()) return Json{{"error", "no JSON from the harness: " + run.out + run.err}};
    return parsed;
  }
  Json ok(const std::vector<std::string>& args) {
    Json reply = harness(args);
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    return reply;
  }
  Json create(const std::string& name) {
    return ok({"create", "--policy-pin", kPolicyPin, "--name", name, "--pin", kPin})["result"];
  }
  std::string id_of(const std::string& name) {
    const Json state = ok({"state"});
    for (const auto& key : state["state"]["keys"]) {
      if (key["name"] == name) return key["id"];
    }
    return "";
  }

  // The whole store (data folder, TPM key files, credential vault) is in the
  // two XDG folders; the TPM keeps only its seed, which does not change.
  void save_store() {
    fs::remove_all(snapshot_folder());
    fs::create_directories(snapshot_folder());
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      fs::create_directories(folder);
      fs::copy(folder, snapshot_folder() / folder.filename(), fs::copy_options::recursive);
    }
  }
  void restore_store() {
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      fs::remove_all(folder);
      fs::copy(snapshot_folder() / folder.filename(), folder, fs::copy_options::recursive);
    }
  }

  // strace's -P for each file the scenario limits its faults to.
  std::vector<std::string> path_filter() {
    std::vector<std::string> options;
    if (!GetParam().only_files) return options;
    for (const fs::path& file : GetParam().only_files(*this)) options.insert(options.end(), {"-P", file.string()});
    return options;
  }

  // How often each kill call runs in a whole run of `command` on the saved
  // store; every (call, N) is one kill point.
  // With `reads`, the reads are counted too.
  std::vector<KillPoint> kill_points(const std::vector<std::string>& command, bool reads = false) {
    if (GetParam().after_seal) return points_after_seal(command);
    restore_store();
    const fs::path counts = home().root() / "strace-counts";
    std::vector<std::string> counted = kKillCalls;
    if (reads) counted.push_back("read");
    std::string calls;
    for (const auto& call : counted) calls += (calls.empty() ? "" : ",") + call;
    std::vector<std::string> argv{"strace", "-f", "-qq", "-c", "-o", counts.string()};
    for (const std::string& option : path_filter()) argv.push_back(option);
    argv.insert(argv.end(), {"-e", "trace=" + calls, kHarness});
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = run_program(argv, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::map<std::string, int> seen;
    std::istringstream table(testing::read_file(counts));
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      // "% time  seconds  usecs/call  calls  [errors]  syscall"
      if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[0][0]))) {
        seen[words.back()] = std::atoi(words[3].c_str());
      }
    }
    std::vector<KillPoint> points;
    for (const auto& call : counted) {
      for (int n = 1; n <= seen[call]; ++n) points.push_back({call, n});
    }
    return points;
  }

  // The kill calls that a whole run of `command` makes after its last rename
  // onto keys.json (the seal), each numbered per call as strace's inject
  // counts them (-y names each descriptor's file).
  std::vector<KillPoint> points_after_seal(const std::vector<std::string>& command) {
    restore_store();
    const fs::path trace = home().root() / "strace-calls";
    std::string calls;
    for (const auto& call : kKillCalls) calls += (calls.empty() ? "" : ",") + call;
    std::vector<std::string> argv{"strace", "-f", "-qq", "-y", "-o", trace.string(), "-e", "trace=" + calls, kHarness};
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = run_program(argv, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<KillPoint> all;
    std::size_t sealed = 0;
    std::map<std::string, int> seen;
    std::istringstream lines(testing::read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      const auto open = line.find('(');
      if (open == std::string::npos || line.find(" resumed>") != std::string::npos) continue;
      std::string call = line.substr(0, open);
      call = call.substr(call.find_last_of(' ') + 1);
      all.push_back({call, ++seen[call]});
      if (call == "rename" && line.find(", \"" + metadata().string() + "\")") != std::string::npos) sealed = all.size();
    }
    EXPECT_GT(sealed, 0u) << "no seal of keys.json";
    return std::vector<KillPoint>(all.begin() + static_cast<std::ptrdiff_t>(sealed), all.end());
  }

  std::map<std::string, Json> records() { return testing::carried_key_records(metadata()); }
  // Whether keys.json holds each of `wanted` as it is.
  bool holds(const std::map<std::string, Json>& wanted) {
    const auto now = records();
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto& entry) {
      auto found = now.find(entry.first);
      return found != now.end() && found->second == entry.second;
    });
  }
  // The store's files, without the backups a discard adds and the
  // temporaries of a killed writer (the next start removes them).
  std::vector<std::map<std::string, std::string>> store_files() {
    std::vector<std::map<std::string, std::string>> files;
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      files.push_back(testing::folder_snapshot(folder));
      std::erase_if(files.back(), [](const auto& entry) {
        return entry.first.ends_with(".bak") || fs::path(entry.first).extension() == ".tmp";
      });
    }
    return files;
  }
  // The names of the files that differ from `before`, for messages.
  std::string changed_files(const std::vector<std::map<std::string, std::string>>& before) {
    const auto now = store_files();
    std::string names;
    for (std::size_t i = 0; i < now.size() && i < before.size(); ++i) {
      for (const auto& [name, content] : now[i]) {
        auto found = before[i].find(name);
        if (found == before[i].end() || found->second != content) names += " " + name;
      }
      for (const auto& [name, content] : before[i]) {
        if (!now[i].count(name)) names += " -" + name;
      }
    }
    return names;
  }

  struct FaultedRun {
    bool hit = false;                 // the kill or the error happened
    std::optional<bool> answered_ok;  // none: no reply (killed, or the reply's own write failed)
    std::string reply;
  };

  // Runs `command` with the fault of `point` injected.
  FaultedRun run_faulted(const std::vector<std::string>& command, const KillPoint& point) {
    const fs::path trace = home().root() / "strace.log";
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", trace.string()};
    for (const std::string& option : path_filter()) argv.push_back(option);
    const bool from_then_on = GetParam().from_then_on && point.fault != Fault::Kill;
    argv.insert(argv.end(), {"-e", "trace=" + point.call, "-e",
                             "inject=" + point.call + ":" + strace_action(point.fault) +
                                 ":when=" + std::to_string(point.nth) + (from_then_on ? "+" : ""),
                             kHarness});
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = run_program(argv, {.timeout = std::chrono::seconds(60)});
    // A killed process leaves its TPM objects loaded on swtpm, and so does
    // one whose flush command failed to reach it.
    tpm().flush_all();
    FaultedRun result;
    result.hit = point.fault == Fault::Kill ? run.exit_code != 0
                                            : testing::read_file(trace).find("(INJECTED)") != std::string::npos;
    Json reply = Json::parse(run.out, nullptr, false);
    if (point.fault != Fault::Kill && !reply.is_discarded()) {
      result.answered_ok = !reply.contains("error");
      result.reply = reply.dump();
    }
    return result;
  }

  void serve() {
    stop_agent();
    const fs::path socket = home().runtime_dir() / "agent.sock";
    agent_ = std::make_unique<testing::BackgroundProgram>(
        std::vector<std::string>{kHarness, "serve", "--socket", socket.string(), "--events",
                                 (home().root() / "events.jsonl").string(), "--approve-pin", kPin},
        testing::ProgramOptions{}, home().root() / "harness.err");
    while (auto line = agent_->read_line()) {
      if (line->find("Running") != std::string::npos) return;
    }
    ADD_FAILURE() << "the agent did not start: " << testing::read_file(home().root() / "harness.err");
  }
  void stop_agent() {
    if (!agent_) return;
    agent_.reset();
    tpm().flush_all();
  }

  // ssh-keygen -Y sign through the agent with the key of `public_line`.
  bool signs(const std::string& public_line) {
    const fs::path pub = home().root() / "signing.pub";
    const fs::path message = home().root() / "message.txt";
    std::ofstream(pub) << public_line << "\n";
    std::ofstream(message) << "signed after a crash\n";
    fs::remove(message.string() + ".sig");
    auto run = run_program({"ssh-keygen", "-Y", "sign", "-f", pub.string(), "-n", "file", message.string()},
                           {.env = {{"SSH_AUTH_SOCK", (home().runtime_dir() / "agent.sock").string()}}});
    return run.exit_code == 0 && fs::exists(message.string() + ".sig");
  }

  std::vector<std::string> leftover_temporaries() {
    std::vector<std::string> found;
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.path().extension() == ".tmp") found.push_back(item.path().string());
      }
    }
    return found;
  }

  std::unique_ptr<testing::BackgroundProgram> agent_;
};

struct Outcome {
  std::string recovery;  // "" when the store was verified at once
  std::set<std::string> listed;
};

// Brings the store to verified and checks every key; failures are reported
// with the kill point.
Outcome check_after(CrashLoopTest& t, const std::string& where, const Expectation& expect) {
  auto harness = [&t](const std::vector<std::string>& args) { return t.harness(args); };
  Outcome outcome;
  Json state = harness({"state"});
  if (state.contains("error")) {
    ADD_FAILURE() << where << ": the store does not open: " << state.dump();
    return outcome;
  }
  auto status = [&] { return std::string(state["state"]["policy"]["status"]); };
  auto authentication = [&] { return std::string(state["state"]["authentication"]["state"]); };
  if (status() == "migration-required" && authentication() == "setup-required") {
    // A new store, or the records a stopped discard left as an unsigned
    // list with no policy key: setting the policy PIN up must work.
    state = harness({"set-policy-pin", kPolicyPin});
    outcome.recovery = "set-policy-pin";
  } else if (status() != "verified") {
    const std::string before = status() + " (" + std::string(state["state"]["policy"].value("detail", "")) + ")";
    state = harness({"retry"});
    outcome.recovery = "retry from " + before;
    if (!state.contains("error") && status() != "verified") {
      state = harness({"discard", "--policy-pin", kPolicyPin});
      outcome.recovery = "discard from " + before;
    }
  }
  if (state.contains("error") || status() != "verified") {
    ADD_FAILURE() << where << ": stuck: " << outcome.recovery << " -> " << state.dump();
    return outcome;
  }
  std::map<std::string, std::string> public_lines;
  for (const auto& key : state["state"]["keys"]) public_lines[key["name"]] = key["public_key"];
  for (const auto& [name, line] : public_lines) outcome.listed.insert(name);
  for (const auto& name : expect.kept) {
    EXPECT_TRUE(outcome.listed.count(name)) << where << ": lost key " << name << " (" << outcome.recovery << ")";
  }
  for (const auto& name : outcome.listed) {
    EXPECT_FALSE(name.starts_with("recovered-")) << where << ": " << name << " (" << outcome.recovery << ")";
  }
  EXPECT_EQ(t.leftover_temporaries(), std::vector<std::string>{}) << where;
  if (!public_lines.empty()) {
    t.serve();
    for (const auto& [name, line] : public_lines) {
      EXPECT_TRUE(t.signs(line)) << where << ": key " << name << " does not sign (" << outcome.recovery << ")";
    }
    t.stop_agent();
  }
  return outcome;
}


// Flips one byte of the signature of keys.json: the document still parses,
// every record reads whole, and the seal no longer verifies.
void break_seal(const fs::path& metadata) {
  std::string text = testing::read_file(metadata);
  auto at = text.find("\"signature\"");
  ASSERT_NE(at, std::string::npos);
  at = text.find('"', at + 12) + 6;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  std::ofstream(metadata, std::ios::binary | std::ios::trunc) << text;
}

std::vector<Scenario> scenarios() {
  return {
      {"SetPolicyPin", "set-policy-pin on a new store",
       [](CrashLoopTest&) {
         return std::pair{std::vector<std::string>{"set-policy-pin", kPolicyPin}, Expectation{}};
       }},
      {"Create", "create beside a key",
       [](CrashLoopTest& t) {
         t.ok({"set-policy-pin", kPolicyPin});
         t.create("kept");
         return std::pair{
             std::vector<std::string>{"create", "--policy-pin", kPolicyPin, "--name", "new", "--pin", kPin},
             Expectation{{"kept"}, "new", ""}};
       }},
      {"Delete", "delete one of two keys",
       [](CrashLoopTest& t) {
         t.ok({"set-policy-pin", kPolicyPin});
         t.create("kept");
         t.create("victim");
         return std::pair{std::vector<std::string>{"delete", "--policy-pin", kPolicyPin, "--id", t.id_of("victim")},
                          Expectation{{"kept"}, "", "victim"}};
       }},
      {"Retry", "retry on a verified store",
       [](CrashLoopTest& t) {
         t.ok({"set-policy-pin", kPolicyPin});
         t.create("first");
         t.create("second");
         return std::pair{std::vector<std::string>{"retry"}, Expectation{{"first", "second"}, "", ""}};
       }},
      {"Discard", "discard of a broken seal",
       [](CrashLoopTest& t) {
         t.ok({"set-policy-pin", kPolicyPin});
         t.create("first");
         t.create("second");
         break_seal(t.metadata());
         return std::pair{std::vector<std::string>{"discard", "--policy-pin", kPolicyPin},
                          Expectation{{"first", "second"}, "", ""}};
       }},
  };
}

// Whether a keys.json holds an unsigned key list (what set-up seals).
bool unsigned_key_list(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '[';
}

// Keeps the first `keep` bytes of a file, or those before `before` in it.
void cut(const fs::path& file, std::size_t keep) {
  const std::string whole = testing::read_file(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
}

// A discard (or a start) after each damaged-file scene, with a strict key
// among the keys.
// Where the salt or the policy key file is damaged, the discard makes a new
// policy key with the PIN it is given (here the same one).
std::vector<Scenario> damaged_scenes() {
  struct Scene {
    std::string test_name;
    std::string name;
    std::function<void(CrashLoopTest&)> damage;
    std::function<std::vector<fs::path>(CrashLoopTest&)> only_files = {};
    bool after_seal = false;
    bool from_then_on = false;
    // The command run on the damaged store: a discard, or a start.
    std::vector<std::string> command = {"discard", "--policy-pin", kPolicyPin};
  };
  auto vault = [](CrashLoopTest& t) { return t.home().state_home() / "io.vorlind.agent" / "credentials"; };
  auto key_folder = [](CrashLoopTest& t) { return t.home().data_home() / "io.vorlind.agent" / "tpm-keys"; };
  auto policy_key = [key_folder](CrashLoopTest& t) { return key_folder(t) / "vorlind-policy-v3"; };
  auto change_byte_60 = [policy_key](CrashLoopTest& t) {
    std::string bytes = testing::read_file(policy_key(t));
    bytes.at(60) = static_cast<char>(bytes.at(60) ^ 0xFF);
    std::ofstream(policy_key(t), std::ios::binary | std::ios::trunc) << bytes;
  };
  // The user key files: every TPM key file but the policy key's.
  auto user_key_files = [key_folder](CrashLoopTest& t) {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(key_folder(t))) {
      if (item.is_regular_file() && item.path().filename().string().size() == 40) files.push_back(item.path());
    }
    return files;
  };
  const std::vector<Scene> scenes = {
      {"DiscardAfterSaltEmptied", "discard after the PIN salt was emptied",
       [vault](CrashLoopTest& t) { cut(vault(t) / "io.vorlind.agent%2Fpolicy-pin-salt-v1", 0); }},
      {"DiscardAfterPolicyKeyByteChanged", "discard after a byte of the policy key file changed", change_byte_60},
      {"DiscardAfterPolicyKeyCut", "discard after the policy key file was cut",
       [policy_key](CrashLoopTest& t) { cut(policy_key(t), 100); }},
      {"DiscardAfterMarkerEmptied", "discard after the enrollment marker was emptied",
       [](CrashLoopTest& t) { cut(t.data_folder() / "keys.json.enrolled", 0); }},
      {"DiscardAfterMarkEmptied", "discard after the high-water mark was emptied",
       [vault](CrashLoopTest& t) { cut(vault(t) / "io.vorlind.agent%2Fpolicy-epoch-v3", 0); }},
      {"DiscardAfterKeysJsonCut", "discard after keys.json was cut before its signature",
       [](CrashLoopTest& t) { cut(t.metadata(), testing::read_file(t.metadata()).find("\"signature\"")); }},
      // Two files damaged at once.
      {"DiscardAfterPolicyKeyAndSaltDeleted", "discard after the policy key file and the PIN salt were deleted",
       [policy_key, vault](CrashLoopTest& t) {
         fs::remove(policy_key(t));
         fs::remove(vault(t) / "io.vorlind.agent%2Fpolicy-pin-salt-v1");
       }},
      {"DiscardAfterPolicyKeyAndMarkerDeleted", "discard after the policy key file and the enrollment marker were deleted",
       [policy_key](CrashLoopTest& t) {
         fs::remove(policy_key(t));
         fs::remove(t.data_folder() / "keys.json.enrolled");
       }},
      {"DiscardAfterKeysJsonCutAndMarkEmptied", "discard after keys.json was cut and the high-water mark emptied",
       [vault](CrashLoopTest& t) {
         cut(t.metadata(), testing::read_file(t.metadata()).find("\"signature\""));
         cut(vault(t) / "io.vorlind.agent%2Fpolicy-epoch-v3", 0);
       }},
      // The user key files, which tell a damaged policy key file from a
      // cleared TPM, faulted at their opens and reads (an error from that
      // call on), at a start and at a discard.
      {"StartWhileUserKeyFilesFail", "start after a byte of the policy key file changed, faults on the user key files",
       change_byte_60, user_key_files, false, true, {"state"}},
      {"DiscardWhileUserKeyFilesFail", "discard after a byte of the policy key file changed, faults on the user key files",
       change_byte_60, user_key_files, false, true},
      // Only what a discard writes after its seal: the mark and the marker,
      // or, where it made a new policy key, the mark.
      {"DiscardWritesAfterItsSeal", "discard of a broken seal, faults after the seal",
       [](CrashLoopTest& t) { break_seal(t.metadata()); }, {}, true},
      {"DiscardWithANewPolicyKeyWritesAfterItsSeal", "discard after the PIN salt was emptied, faults after the seal",
       [vault](CrashLoopTest& t) { cut(vault(t) / "io.vorlind.agent%2Fpolicy-pin-salt-v1", 0); }, {}, true},
  };
  std::vector<Scenario> out;
  for (const Scene& scene : scenes) {
    out.push_back({scene.test_name, scene.name,
                   [damage = scene.damage, command = scene.command](CrashLoopTest& t) {
                     t.ok({"set-policy-pin", kPolicyPin});
                     t.create("first");
                     t.ok({"create", "--policy-pin", kPolicyPin, "--name", "strict", "--pin", kPin, "--strict",
                           "--host", "build.example"});
                     damage(t);
                     return std::pair{command, Expectation{{"first", "strict"}, "", ""}};
                   },
                   true, scene.only_files, scene.after_seal, scene.from_then_on});
  }
  return out;
}

// Runs the scenario's command once per point (the faults `faults_of` makes
// of its counted calls) and checks what the user finds after each.
void run_fault_loop(CrashLoopTest& t, const std::function<std::vector<KillPoint>(const std::vector<KillPoint>&)>& faults_of) {
  const Scenario& scenario = t.GetParam();
  SCOPED_TRACE(scenario.name);
  t.restart_tpm_fresh();
  fs::remove_all(t.home().data_home());
  fs::remove_all(t.home().state_home());
  auto [command, expect] = scenario.prepare(t);
  t.save_store();
  const auto counted = t.kill_points(command, scenario.damaged);
  // What the discard keeps when nothing fails; every answer is held to it.
  const auto kept_records = t.records();
  if (scenario.damaged) ASSERT_EQ(kept_records.size(), expect.kept.size());
  t.restore_store();
  const auto files_before = t.store_files();
  const std::string metadata_before = testing::read_file(t.metadata());
  const auto all_points = faults_of(counted);
  ASSERT_FALSE(all_points.empty());
  const auto points = spread(all_points, points_wanted());
  std::map<std::string, int> recoveries;
  int hit = 0;
  for (const auto& point : points) {
    t.restore_store();
    const auto run = t.run_faulted(command, point);
    if (!run.hit) continue;
    ++hit;
    const std::string where = scenario.name + ", " + describe(point);
    if (command.front() == "discard" && run.answered_ok == false) {
      // A discard that answers failure has sealed nothing new: keys.json is
      // as it was, or, where it makes a new policy key, the unsigned key
      // list of its records that set-up seals. Once it has resealed, it has
      // happened and says so, whatever fails after.
      const std::string now = testing::read_file(t.metadata());
      EXPECT_TRUE(now == metadata_before || unsigned_key_list(now))
          << where << ": answered " << run.reply << ", but keys.json was resealed";
      // No scene clears the TPM: never the answer of a cleared one (an
      // anchor that cannot be read now is named after it).
      EXPECT_EQ(run.reply.find("refusing to re-anchor\""), std::string::npos) << where << ": " << run.reply;
    }
    if (scenario.damaged && run.answered_ok == true) {
      // No scene clears the TPM: no state it answers is the cleared one's.
      EXPECT_EQ(run.reply.find("policy anchor is absent"), std::string::npos) << where << ": " << run.reply;
    }
    if (scenario.damaged) {
      if (run.answered_ok == true) {
        EXPECT_TRUE(t.holds(kept_records)) << where << ": answered success, but a record is gone or changed";
      } else if (t.store_files() != files_before && testing::read_file(t.metadata()) != metadata_before) {
        EXPECT_TRUE(t.holds(kept_records)) << where << ": " << (run.reply.empty() ? "killed" : run.reply)
                                           << ", changed" << t.changed_files(files_before)
                                           << " and lost a record";
      }
    }
    Outcome outcome = check_after(t, where, expect);
    ++recoveries[outcome.recovery.empty() ? "verified at once" : outcome.recovery.substr(0, 40)];
    if (::testing::Test::HasFailure()) break;

    // The answer matches what happened.
    if (run.answered_ok == true) {
      if (!expect.created.empty()) {
        EXPECT_TRUE(outcome.listed.count(expect.created)) << where << ": answered success, key not listed";
      }
      if (!expect.deleted.empty()) {
        EXPECT_FALSE(outcome.listed.count(expect.deleted)) << where << ": answered success, key still listed";
      }
    } else if (run.answered_ok == false && !expect.deleted.empty()) {
      EXPECT_TRUE(outcome.listed.count(expect.deleted)) << where << ": answered " << run.reply << ", key gone";
    }

    // A delete that went through stays done, also through a discard.
    if (!expect.deleted.empty() && !outcome.listed.count(expect.deleted)) {
      break_seal(t.metadata());
      Json discarded = t.harness({"discard", "--policy-pin", kPolicyPin});
      ASSERT_FALSE(discarded.contains("error")) << where << ": " << discarded.dump();
      for (const auto& key : discarded["state"]["keys"]) {
        EXPECT_NE(key["name"], expect.deleted) << where << ": the deleted key came back";
        EXPECT_FALSE(std::string(key["name"]).starts_with("recovered-")) << where << ": " << key.dump();
      }
    }
    // The command itself can be run again and completes.
    if (!expect.created.empty() && !outcome.listed.count(expect.created)) {
      EXPECT_FALSE(t.harness(command).contains("error")) << where << ": create again";
    }
    if (!expect.deleted.empty() && outcome.listed.count(expect.deleted)) {
      Json again = t.harness({"delete", "--policy-pin", kPolicyPin, "--id", t.id_of(expect.deleted)});
      EXPECT_FALSE(again.contains("error")) << where << ": delete again: " << again.dump();
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::string summary;
  for (const auto& [how, count] : recoveries) summary += "\n  " + how + ": " + std::to_string(count);
  std::printf("%s: %d of %zu points hit (of %zu in all)%s\n", scenario.name.c_str(), hit, points.size(),
              all_points.size(), summary.c_str());
}

TEST_P(CrashLoopTest, KilledCommandLosesNothingAndLeavesNoStuckState) {
  run_fault_loop(*this, [](const std::vector<KillPoint>& counted) {
    std::vector<KillPoint> kills = counted;
    std::erase_if(kills, [](const KillPoint& point) { return point.call == "read"; });
    return kills;
  });
}

TEST_P(CrashLoopTest, FailedCallLosesNothingAndLeavesNoStuckState) {
  if (!GetParam().damaged) {
    run_fault_loop(*this, error_points);
    return;
  }
  // Every open, read, write, flush, rename and removal, with EIO and ENOSPC.
  run_fault_loop(*this, [](const std::vector<KillPoint>& counted) {
    std::vector<KillPoint> points;
    for (const KillPoint& point : counted) {
      if (point.call != "openat" && point.call != "read" &&
          std::find(kErrorCalls.begin(), kErrorCalls.end(), point.call) == kErrorCalls.end()) {
        continue;
      }
      points.push_back({point.call, point.nth, Fault::Eio});
      points.push_back({point.call, point.nth, Fault::NoSpace});
    }
    return points;
  });
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

INSTANTIATE_TEST_SUITE_P(StoreCommands, CrashLoopTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.test_name; });
INSTANTIATE_TEST_SUITE_P(DamagedStores, CrashLoopTest, ::testing::ValuesIn(damaged_scenes()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.test_name; });

}  // namespace
}  // namespace vorlind
