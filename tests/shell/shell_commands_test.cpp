// The page's commands end to end: `vorlind-harness shell` runs the real shell
// state, agent and dispatcher on swtpm; the test speaks its JSON lines and
// drives the agent with ssh-add and ssh-keygen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/swtpm.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::BackgroundProgram;
using testing::read_file;
using testing::run_program;

constexpr char kHarness[] = VORLIND_HARNESS;
constexpr char kPolicyPin[] = "policy-pin-1";

// The shell harness, its standard input on a pipe the test writes to.
class ShellSession {
 public:
  ShellSession(const fs::path& dir, const fs::path& socket, const std::vector<std::string>& extra) : dir_(dir) {
    std::vector<std::string> argv{kHarness, "shell", "--socket", socket.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<BackgroundProgram>(argv, testing::ProgramOptions{.pipe_input = true},
                                                   dir / "shell.err");
  }

  void send(const Json& line) { ASSERT_TRUE(process_->write_line(line.dump())); }
  void close_input() { process_->close_input(); }
  // The next output line, parsed; events are also kept in events().
  std::optional<Json> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto line = process_->read_line(timeout);
    if (!line) return std::nullopt;
    raw_.push_back(*line);
    Json parsed = Json::parse(*line);
    if (parsed.contains("event")) events_.push_back(parsed);
    return parsed;
  }
  // The next reply ({"ok":…} or {"error":…}) as its raw line.
  std::string reply_line() {
    for (;;) {
      auto line = next_line();
      if (!line) {
        ADD_FAILURE() << "no reply; stderr: " << read_file(dir_ / "shell.err");
        return "";
      }
      if (line->contains("ok") || line->contains("error")) return raw_.back();
    }
  }
  std::string command(const std::string& name, const Json& args = Json::object()) {
    send(Json{{"cmd", name}, {"args", args}});
    return reply_line();
  }
  // Waits for an event with this name whose payload satisfies `match`.
  std::optional<Json> event(const std::string& name, const std::function<bool(const Json&)>& match) {
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (events_[seen]["event"] == name && match(events_[seen]["payload"])) return events_[seen]["payload"];
      }
      if (!next_line()) return std::nullopt;
    }
  }
  const std::vector<Json>& events() const { return events_; }

 private:
  fs::path dir_;
  std::unique_ptr<BackgroundProgram> process_;
  std::vector<std::string> raw_;
  std::vector<Json> events_;
};

class ShellCommandsTest : public testing::SwtpmTest {
 protected:
  fs::path dir() { return home().root(); }
  fs::path socket() { return home().runtime_dir() / "vorlind" / "agent.sock"; }
  fs::path data_folder() { return home().data_home() / "Vorlind"; }
  std::map<std::string, std::string> agent_env() { return {{"SSH_AUTH_SOCK", socket().string()}}; }

  Json store_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHarness};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return Json::parse(run.out);
  }
  void TearDown() override {
    tpm().flush_all();
    SwtpmTest::TearDown();
  }
};

TEST_F(ShellCommandsTest, CommandsAndActivityThroughTheRealShell) {
  store_command({"set-policy-pin", kPolicyPin});
  store_command({"create", "--policy-pin", kPolicyPin, "--name", "work laptop", "--pin", "1234"});

  ShellSession shell(dir(), socket(), {"--no-agent"});
  // platform_info, byte for byte (the simulator is not hardware).
  EXPECT_EQ(shell.command("platform_info"),
            R"({"ok":{"os":"linux","backend":"tpm","endpoint":")" + socket().string() +
                R"(","presence_label":"system authentication","presence_fixed_at_creation":true,)"
                R"("hardware_backed":false,"pin_supported":true,"algorithms":["ecdsa-p256"],"page_process_closed":false,"tray_shown":true,)"
                R"("state_folder":")" + home().state_home().string() + R"(",)"
                R"("policy_rollback_protection":"best-effort","policy_authentication":{"status":"locked"}}})");
  EXPECT_EQ(shell.command("agent_status"), R"({"ok":{"Error":{"detail":"starting"}}})");

  // Argument errors reach no store operation: the key is still listed.
  Json keys = Json::parse(shell.command("list_keys"))["ok"];
  ASSERT_EQ(keys.size(), 1u);
  const std::string id = keys[0]["id"];
  EXPECT_EQ(keys[0]["public_key"].get<std::string>().substr(keys[0]["public_key"].get<std::string>().rfind(' ')),
            " work-laptop@vorlind");
  EXPECT_TRUE(keys[0]["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(shell.command("delete_key"),
            R"({"error":"invalid args `id` for command `delete_key`: command delete_key missing required key id"})");
  EXPECT_EQ(shell.command("delete_key", Json{{"id", id}, {"policyPin", 5}}),
            R"({"error":"invalid args `policyPin` for command `delete_key`: invalid type: integer `5`, expected a string"})");
  EXPECT_EQ(Json::parse(shell.command("list_keys"))["ok"].size(), 1u);
  EXPECT_EQ(shell.command("List_keys"), R"({"error":"Command List_keys not found"})");
  EXPECT_EQ(shell.command("submit_presence", Json{{"id", 41}, {"approved", true}}),
            R"({"error":"approval request has expired"})");
  EXPECT_EQ(shell.command("get_activity", Json{{"limit", 200}}), R"({"ok":[]})");

  // The agent starts and publishes; agent_status answers the last state.
  shell.send(Json{{"script", "start-agent"}});
  ASSERT_TRUE(shell.event("agent-status", [](const Json& p) { return p.contains("Running"); }));
  EXPECT_EQ(shell.command("agent_status"), R"({"ok":{"Running":{"pipe":")" + socket().string() +
                                               R"(","client_identity_policy":{"mode":"not-applicable"}}}})");

  // ssh-add -L: one "list" entry in the log, and no "activity" event (the
  // page shows no list requests).
  auto listed = run_program({"ssh-add", "-L"}, {.env = agent_env()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const std::string line = keys[0]["public_key"];
  EXPECT_TRUE(listed.out.starts_with(line.substr(0, line.rfind(' ') + 1))) << listed.out;
  std::string log = read_file(data_folder() / "activity.jsonl");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  const Json list_entry = Json::parse(log);
  std::vector<std::string> names;
  for (auto& [key, value] : list_entry.items()) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"ts", "kind", "key_id", "key_name", "client", "client_path", "client_pid",
                                             "client_executable", "result"}));
  EXPECT_TRUE(list_entry["ts"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(list_entry["kind"], "list");
  EXPECT_EQ(list_entry["result"], "ok");
  EXPECT_EQ(log, list_entry.dump() + "\n");
  // get_activity never shows "list" entries. (Its reply also comes after
  // any event the request could have caused.)
  EXPECT_EQ(shell.command("get_activity", Json{{"limit", 200}}), R"({"ok":[]})");
  for (const Json& e : shell.events()) EXPECT_NE(e["event"], "activity") << e.dump();

  // A signature request is refused without the user (no presence check
  // here) and shows in the activity, newest first.
  fs::path message = dir() / "message.txt";
  std::ofstream(message) << "hello\n";
  std::ofstream(dir() / "key.pub") << keys[0]["public_key"].get<std::string>() << "\n";
  auto signed_run = run_program({"ssh-keygen", "-Y", "sign", "-f", (dir() / "key.pub").string(), "-n", "file",
                                 message.string()},
                                {.env = agent_env()});
  EXPECT_NE(signed_run.exit_code, 0);
  ASSERT_TRUE(shell.event("activity", [](const Json& p) { return p["result"] == "denied"; }));
  Json activity = Json::parse(shell.command("get_activity", Json{{"limit", 0}}))["ok"];
  ASSERT_GE(activity.size(), 2u);
  EXPECT_EQ(activity[0]["result"], "denied");
  EXPECT_EQ(activity[0]["kind"], "sign");
  EXPECT_EQ(activity[0]["key_id"], id);
  EXPECT_EQ(activity[1]["result"], "requested");
  EXPECT_EQ(Json::parse(shell.command("get_activity", Json{{"limit", 1}}))["ok"].size(), 1u);

  // A task command answers from the runtime's workers.
  EXPECT_EQ(shell.command("configure_ssh", Json{{"unused", 1}}),
            R"({"ok":"Nothing to configure on Windows. ssh discovers the agent pipe automatically."})");

  // clear_activity removes the log.
  EXPECT_EQ(shell.command("clear_activity"), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(data_folder() / "activity.jsonl"));
  shell.close_input();
}

TEST_F(ShellCommandsTest, ThrottledRecordsAndAnUnwritableLogThroughTheHarness) {
  store_command({"set-policy-pin", kPolicyPin});
  ShellSession shell(dir(), socket(), {"--no-agent"});
  auto busy = Json{{"script", "record"}, {"event", {{"kind", "sign"}, {"result", "approval-busy"}}}};
  shell.send(busy);
  shell.send(Json{{"script", "advance-clock"}, {"seconds", 3}});
  shell.send(busy);
  shell.send(Json{{"script", "sync"}});
  for (;;) {
    auto line = shell.next_line();
    ASSERT_TRUE(line);
    if (line->contains("synced")) break;
  }
  std::size_t activity_events = 0;
  for (const Json& e : shell.events()) activity_events += e["event"] == "activity";
  EXPECT_EQ(activity_events, 2u);
  std::string log = read_file(data_folder() / "activity.jsonl");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // activity.jsonl replaced by a directory: stderr line, "audit-error", then
  // "activity"; the error names the file.
  fs::remove(data_folder() / "activity.jsonl");
  fs::create_directories(data_folder() / "activity.jsonl");
  shell.send(Json{{"script", "record"}, {"event", {{"kind", "sign"}, {"result", "ok"}}}});
  auto audit = shell.event("audit-error", [](const Json&) { return true; });
  ASSERT_TRUE(audit);
  const std::string error = "open " + (data_folder() / "activity.jsonl").string() + ": Is a directory (os error 21)";
  EXPECT_EQ(*audit, error);
  ASSERT_TRUE(shell.event("activity", [](const Json& p) { return p["result"] == "ok"; }));
  EXPECT_EQ(shell.events().back()["event"], "activity");
  shell.close_input();
  ASSERT_TRUE(testing::wait_until([&] {
    return read_file(dir() / "shell.err").find("failed to append security activity log: " + error + "\n") !=
           std::string::npos;
  }));
}

}  // namespace
}  // namespace vorlind
