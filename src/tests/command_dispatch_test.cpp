// The command dispatcher: exact names, argument extraction in table order
// with the page's error texts, strict types, task commands on spawn_task,
// and the simple commands' replies.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/command_args.h"
#include "shell/dispatch.h"
#include "shell/shell_hooks.h"
#include "src/tests/recording_key_store.h"
#include "src/tests/recording_shell_app.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

using testing::RecordingKeyStore;
using testing::RecordingShellApp;

// Each test gets fresh recording doubles for the app and the key store, plus an AppState with
// empty status and prompt tables. The shared pointers let a test change the app or state after
// setup, and each call sees the change.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // This pipe name comes back as "endpoint" in the platform_info reply.
    state->pipe_name = "/run/user/1000/vorlind/agent.sock";
    state->key_store = store;
    // The log files sit in a folder that does not exist; the test that reads the log replaces this
    // log with one in a temporary folder.
    state->activity_log = std::make_shared<ActivityLog>("/nonexistent/activity.jsonl", "/nonexistent/connections.jsonl");
    state->current_status = std::make_shared<CurrentStatus>();
    state->pin_prompts = std::make_shared<PinPrompts>();
    state->presence_prompts = std::make_shared<PresencePrompts>();
  }

  // The reply of one call; none when the dispatcher did not answer.
  std::optional<CommandResult> call(const std::string& command, const std::string& args_text) {
    std::optional<CommandResult> reply;
    int replies = 0;
    // An unknown command must return false and never reply, while a handled one replies exactly
    // once; these checks enforce both.
    bool handled = dispatch_command(context(), command, Json::parse(args_text),
                                    [&](CommandResult result) {
                                      ++replies;
                                      reply.emplace(std::move(result));
                                    });
    EXPECT_EQ(handled, replies == 1) << command;
    EXPECT_LE(replies, 1);
    return reply;
  }
  std::string error_of(const std::string& command, const std::string& args_text) {
    auto reply = call(command, args_text);
    // When the call was accepted or got no reply, a failure is recorded and an empty text is
    // returned, so the caller's comparison fails as well.
    if (!reply || reply->ok()) {
      ADD_FAILURE() << command << " " << args_text << " was not refused";
      return "";
    }
    return reply->error();
  }
  Json ok_of(const std::string& command, const std::string& args_text = "{}") {
    auto reply = call(command, args_text);
    if (!reply || !reply->ok()) {
      ADD_FAILURE() << command << " failed: " << (reply ? reply->error() : "no reply");
      return nullptr;
    }
    return reply->value();
  }
  // The context is built on each call from the shared app and state, so changes made during a test
  // reach the next dispatch.
  CommandContext context() { return CommandContext{app, state}; }

  std::shared_ptr<RecordingShellApp> app = std::make_shared<RecordingShellApp>();
  std::shared_ptr<RecordingKeyStore> store = std::make_shared<RecordingKeyStore>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(DispatchTest, NamesThatDifferInAnyByteAreNotCommands) {
  // Names are matched byte for byte, so a change of case, a stray space or newline, a hyphen or a
  // plugin-style name makes the name unknown.
  for (const char* name : {"List_keys", "list_keys ", " list_keys", "listkeys", "list-keys", "LIST_KEYS", "",
                           "plugin:event|listen", "list_keys\n"}) {
    EXPECT_FALSE(call(name, "{}").has_value()) << name;
  }
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(DispatchTest, ArgumentErrorsNameTheFirstFailingKeyInTableOrder) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Errors read "invalid args `key` for command `name`: detail". Keys are checked in table order,
  // so a missing id is reported before a bad policyPin. Whole numbers are checked by range: -1 is
  // an invalid value for u64. Any number written with a fraction, even 2.0, is the wrong type.
  // 18446744073709551616 is 2^64, too big for an integer, so it is parsed and reported as floating
  // point `1.8446744073709552e19`.
  const Case cases[] = {
      {"delete_key", "{}", "invalid args `id` for command `delete_key`: command delete_key missing required key id"},
      {"delete_key", R"({"id":null})", "invalid args `id` for command `delete_key`: invalid type: null, expected a string"},
      {"delete_key", R"({"id":"k","policyPin":5})",
       "invalid args `policyPin` for command `delete_key`: invalid type: integer `5`, expected a string"},
      {"delete_key", R"({"policyPin":5})",
       "invalid args `id` for command `delete_key`: command delete_key missing required key id"},
      {"delete_key", R"({"id":["k"]})", "invalid args `id` for command `delete_key`: invalid type: sequence, expected a string"},
      {"set_require_hello", R"({"id":"k","require":"yes"})",
       "invalid args `require` for command `set_require_hello`: invalid type: string \"yes\", expected a boolean"},
      {"set_require_hello", R"({"id":"k"})",
       "invalid args `require` for command `set_require_hello`: command set_require_hello missing required key require"},
      {"submit_presence", R"({"id":-1,"approved":true})",
       "invalid args `id` for command `submit_presence`: invalid value: integer `-1`, expected u64"},
      {"submit_presence", R"({"id":1.5,"approved":true})",
       "invalid args `id` for command `submit_presence`: invalid type: floating point `1.5`, expected u64"},
      {"submit_presence", R"({"id":2.0,"approved":true})",
       "invalid args `id` for command `submit_presence`: invalid type: floating point `2.0`, expected u64"},
      {"submit_presence", R"({"id":"2","approved":true})",
       "invalid args `id` for command `submit_presence`: invalid type: string \"2\", expected u64"},
      {"submit_presence", R"({"id":18446744073709551616,"approved":true})",
       "invalid args `id` for command `submit_presence`: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"submit_presence", R"({"id":3,"approved":1})",
       "invalid args `approved` for command `submit_presence`: invalid type: integer `1`, expected a boolean"},
      {"submit_pin", R"({"id":true})", "invalid args `id` for command `submit_pin`: invalid type: boolean `true`, expected u64"},
      {"submit_pin", R"({"id":1,"pin":{}})", "invalid args `pin` for command `submit_pin`: invalid type: map, expected a string"},
      {"get_activity", "{}", "invalid args `limit` for command `get_activity`: command get_activity missing required key limit"},
      {"get_activity", R"({"limit":-200})",
       "invalid args `limit` for command `get_activity`: invalid value: integer `-200`, expected usize"},
      {"get_connections", R"({"limit":0.5})",
       "invalid args `limit` for command `get_connections`: invalid type: floating point `0.5`, expected usize"},
      {"get_client_icon", R"({"path":"/usr/bin/ssh"})",
       "invalid args `name` for command `get_client_icon`: command get_client_icon missing required key name"},
      {"set_policy_pin", R"({"pin":12345678})",
       "invalid args `pin` for command `set_policy_pin`: invalid type: integer `12345678`, expected a string"},
      {"seal_legacy_policy", R"({"policyPin":false})",
       "invalid args `policyPin` for command `seal_legacy_policy`: invalid type: boolean `false`, expected a string"},
      {"create_key", R"({"name":"a","requireHello":true,"requirePin":true,"hosts":"h"})",
       "invalid args `hosts` for command `create_key`: invalid type: string \"h\", expected a sequence"},
      {"create_key", R"({"name":"a","requireHello":true,"requirePin":true,"hosts":["h",7]})",
       "invalid args `hosts` for command `create_key`: invalid type: integer `7`, expected a string"},
      {"create_key", R"({"requireHello":1})",
       "invalid args `name` for command `create_key`: command create_key missing required key name"},
      {"create_key", R"({"name":"a","requireHello":true,"requirePin":true,"hosts":[],"strictDestination":"no"})",
       "invalid args `strictDestination` for command `create_key`: invalid type: string \"no\", expected a boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  }
  // A refused call must stop before the command body, so the recording store must have seen
  // nothing.
  EXPECT_TRUE(store->calls().empty()) << "a refused call reached the key store";
}

// Every required argument of every command, sent as null while the others are
// valid: a null is a value of the wrong type for a required argument (only an
// optional one takes it for absent), and the body never runs.
TEST_F(DispatchTest, RequiredArgumentSentAsNullIsAnInvalidType) {
  struct Case {
    const char* command;
    const char* key;
    const char* expected;
    const char* args;
  };
  const Case cases[] = {
      {"create_key", "name", "a string", R"({"name":null,"requireHello":true,"requirePin":true})"},
      {"create_key", "requireHello", "a boolean", R"({"name":"a","requireHello":null,"requirePin":true})"},
      {"create_key", "requirePin", "a boolean", R"({"name":"a","requireHello":true,"requirePin":null})"},
      {"delete_key", "id", "a string", R"({"id":null,"policyPin":"policy-pin"})"},
      {"set_require_hello", "id", "a string", R"({"id":null,"require":true})"},
      {"set_require_hello", "require", "a boolean", R"({"id":"k","require":null})"},
      {"submit_pin", "id", "u64", R"({"id":null,"pin":"2468"})"},
      {"submit_presence", "id", "u64", R"({"id":null,"approved":true})"},
      {"submit_presence", "approved", "a boolean", R"({"id":1,"approved":null})"},
      {"get_activity", "limit", "usize", R"({"limit":null})"},
      {"get_connections", "limit", "usize", R"({"limit":null})"},
      {"get_client_icon", "name", "a string", R"({"path":"/usr/bin/ssh","name":null})"},
      {"set_policy_pin", "pin", "a string", R"({"pin":null})"},
  };
  // The expected text is built from the case, which keeps the same format and the "invalid type:
  // null" wording for every command.
  for (const Case& c : cases) {
    const std::string command = c.command;
    EXPECT_EQ(error_of(command, c.args), "invalid args `" + std::string(c.key) + "` for command `" + command +
                                             "`: invalid type: null, expected " + c.expected)
        << c.args;
  }
  EXPECT_TRUE(store->calls().empty()) << "a refused call reached the key store";
}

// A null for an optional argument is absent, as a missing key is: the body
// runs and answers as it does without the key.
TEST_F(DispatchTest, OptionalArgumentSentAsNullIsAbsent) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"k","policyPin":null})", R"({"id":"k"})"},
      {R"({"id":"k","require":true,"policyPin":null})", R"({"id":"k","require":true})"},
      {R"({"id":7,"pin":null})", R"({"id":7})"},
      {R"({"path":null,"name":"ssh"})", R"({"name":"ssh"})"},
  };
  // These command names line up by index with the argument pairs above.
  const char* commands[] = {"delete_key", "set_require_hello", "submit_pin", "get_client_icon"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto with_null = call(commands[i], cases[i].first);
    auto without = call(commands[i], cases[i].second);
    ASSERT_TRUE(with_null && without) << commands[i];
    EXPECT_EQ(with_null->ok(), without->ok()) << cases[i].first;
    // Both replies must match either as a dumped value or as error text, so a null optional
    // argument changes nothing in the answer.
    EXPECT_EQ(with_null->ok() ? with_null->value().dump() : with_null->error(),
              without->ok() ? without->value().dump() : without->error())
        << cases[i].first;
  }
}

TEST_F(DispatchTest, TaskCommandsRunThroughSpawnTaskAndIgnoreUnusedKeys) {
  const std::string text = "Nothing to configure on Windows. ssh discovers the agent pipe automatically.";
  // Unknown keys, including ones whose value is null, are ignored, and both commands answer the
  // same fixed text.
  EXPECT_EQ(ok_of("configure_ssh", R"({"anything":[1,2],"x":null})"), Json(text));
  EXPECT_EQ(ok_of("sync_ssh_config"), Json(text));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"task", "task"}));
  // The arguments of a task command are checked in the task.
  error_of("create_key", "{}");
  EXPECT_EQ(app->calls().back(), "task");
}

TEST_F(DispatchTest, LogReadsAndClientIconsRunAsTasksWithTheirBodiesReplies) {
  vorlind::testing::TempDir dir;
  state->activity_log = std::make_shared<ActivityLog>(dir.path() / "activity.jsonl", dir.path() / "connections.jsonl");
  ShellAgentHooks hooks{app, state};
  // Three events are recorded through the shell hooks into a temporary log, so the log reads below
  // have something to return.
  for (const char* kind : {"sign", "list", "connection"}) {
    ActivityEvent event;
    event.kind = kind;
    event.client = "ssh";
    event.result = "ok";
    hooks.record_activity(event);
  }
  struct Case {
    const char* command;
    const char* args;
    std::function<CommandResult()> body;
  };
  const Case cases[] = {
      {"get_activity", R"({"limit":200})", [&] { return get_activity(context(), 200); }},
      {"get_connections", R"({"limit":0})", [&] { return get_connections(context(), 0); }},
      {"get_client_icon", R"({"path":null,"name":"not-a-client"})",
       [&] { return get_client_icon(context(), std::nullopt, "not-a-client"); }},
  };
  for (const Case& c : cases) {
    const std::size_t calls_before = app->calls().size();
    Json reply = ok_of(c.command, c.args);
    // Each command must spawn exactly one task.
    ASSERT_EQ(app->calls().size(), calls_before + 1) << c.command;
    EXPECT_EQ(app->calls().back(), "task") << c.command;
    // The dispatched reply must equal the body's own answer when called directly with the same
    // arguments.
    EXPECT_EQ(reply.dump(), c.body().value().dump()) << c.command;
  }
  // Their arguments are checked in the task, with the usual texts.
  EXPECT_EQ(error_of("get_activity", R"({"limit":-1})"),
            "invalid args `limit` for command `get_activity`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(app->calls().back(), "task");
}

TEST_F(DispatchTest, PinArgumentsAreWipedInsideTheArguments) {
  // The third field makes the pin optional, so take_optional_secret below reads it at index 1, its
  // position in the specs.
  std::vector<ArgSpec> specs = {{"id", ArgType::String}, {"pin", ArgType::Secret, true}};
  Json args = Json::parse(R"({"id":"k","pin":"123456789012345678901234567890"})");
  auto extracted = extract_arguments("x", specs, args);
  ASSERT_TRUE(extracted.ok());
  // Wiping blanks the secret inside the JSON arguments and leaves other keys alone, while the
  // extracted copy still holds the text.
  wipe_secret_arguments(specs, args);
  EXPECT_EQ(args["pin"], "");
  EXPECT_EQ(args["id"], "k");
  EXPECT_EQ(extracted->take_optional_secret(1)->view(), "123456789012345678901234567890");
}

TEST_F(DispatchTest, PlatformInfoDescribesThisPlatformWithThirteenKeysInOrder) {
  ::setenv("XDG_STATE_HOME", "/home/alice/.state", 1);
  // Hardware only for this machine's TPM: its device or its resource
  // manager. Unset, nothing has answered in this process (its store is a
  // double), so nothing is claimed. A module named by a path may be any
  // library.
  for (auto [tcti, hardware] : std::vector<std::pair<const char*, bool>>{
           {nullptr, false},
           {"", false},
           {"device:/dev/tpmrm0", true},
           {"device", true},
           {"libtss2-tcti-device.so.0:/dev/tpm0", true},
           {"tabrmd", true},
           {"tabrmd:bus_type=system", true},
           {"libtss2-tcti-tabrmd.so.0", true},
           {"swtpm:host=127.0.0.1,port=2321", false},
           {"swtpm:path=/run/user/1000/vorlind-run.x/tpm.sock", false},
           {"mssim:host=localhost", false},
           {"cmd:swtpm socket --tpm2 --server type=unixio,path=/tmp/t", false},
           {"libtss2-tcti-default.so", false},
           {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-device.so.0:/dev/tpmrm0", false}}) {
    // Each case sets the environment for the whole process, and both variables are unset after the
    // loop.
    if (tcti) {
      ::setenv("VORLIND_TCTI", tcti, 1);
    } else {
      ::unsetenv("VORLIND_TCTI");
    }
    Json info = ok_of("platform_info");
    // The reply has thirteen keys in a fixed order; only hardware_backed varies between cases.
    EXPECT_EQ(info.dump(),
              std::string(R"({"os":"linux","backend":"tpm","endpoint":"/run/user/1000/vorlind/agent.sock",)") +
                  R"("presence_label":"system authentication","presence_fixed_at_creation":true,"hardware_backed":)" +
                  (hardware ? "true" : "false") +
                  R"(,"pin_supported":true,"algorithms":["ecdsa-p256"],"page_process_closed":false,"tray_shown":true,)" +
                  R"("state_folder":"/home/alice/.state","policy_rollback_protection":"best-effort",)" +
                  R"("policy_authentication":{"status":"locked"}})")
        << (tcti ? tcti : "(unset)");
  }
  ::unsetenv("VORLIND_TCTI");
  ::unsetenv("XDG_STATE_HOME");
}

// The page names the state folder the rollback mark is kept under: the one
// the credential vault really uses, as the user's environment sets it.
TEST_F(DispatchTest, PlatformInfoNamesTheStateFolderInUse) {
  const char* home = std::getenv("HOME");
  // HOME is saved, so it can be restored or unset afterwards to match how it started.
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/bob", 1);
  const struct {
    const char* xdg_state_home;  // nullptr: unset
    Json folder;
  } cases[] = {
      {"/srv/state/bob", "/srv/state/bob"},
      {nullptr, "/home/bob/.local/state"},
      {"", "/home/bob/.local/state"},
      {"relative/state", "/home/bob/.local/state"},  // only an absolute path counts
      {"/srv/st\xE4te", "/srv/st\uFFFDte"},         // not UTF-8: the page still gets text
  };
  for (const auto& c : cases) {
    if (c.xdg_state_home) {
      ::setenv("XDG_STATE_HOME", c.xdg_state_home, 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    EXPECT_EQ(ok_of("platform_info")["state_folder"], c.folder) << (c.xdg_state_home ? c.xdg_state_home : "(unset)");
  }
  ::unsetenv("XDG_STATE_HOME");
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// The page learns whether its own process is open to the user's other
// programs and whether the desktop shows the tray, as the application says
// at the time of asking; the record has the keys the bridge contract names,
// in its order.
TEST_F(DispatchTest, PlatformInfoSaysWhetherThePagesProcessIsClosedAndATrayShows) {
  std::ifstream contract_file(std::string(VORLIND_SOURCE_DIR) + "/tests/contract/ipc-contract.json");
  // The expected key list and its order come from the bridge contract file.
  const Json keys = Json::parse(contract_file)["replies"]["PlatformInfo"]["keys"];
  for (bool closed : {true, false}) {
    // The reply must follow these double's fields at the moment of asking, so both settings are
    // tried.
    app->page_closed = closed;
    app->tray = !closed;
    const Json info = ok_of("platform_info");
    EXPECT_EQ(info["page_process_closed"], Json(closed));
    EXPECT_EQ(info["tray_shown"], Json(!closed));
    Json named = Json::array();
    // Keys are collected in the order info.items() gives them, so the comparison also checks their
    // order.
    for (const auto& [key, value] : info.items()) named.push_back(key);
    EXPECT_EQ(named, keys);
  }
}

TEST_F(DispatchTest, AgentStatusAnswersTheLastPublishedState) {
  // Before anything has been published, the status is an error whose detail is "starting".
  EXPECT_EQ(ok_of("agent_status").dump(), R"({"Error":{"detail":"starting"}})");
  ShellStatusSink sink(app, state);
  sink.publish_status(AgentStatus::pipe_busy("/s"));
  sink.publish_status(AgentStatus::running("/s"));
  EXPECT_EQ(ok_of("agent_status").dump(), R"({"Running":{"pipe":"/s","client_identity_policy":{"mode":"not-applicable"}}})");
  auto calls = app->calls();
  // Each publish also emits an agent-status event, while agent_status answers only the last one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], R"(emit agent-status {"PipeBusy":{"pipe":"/s"}})");
  EXPECT_EQ(calls[1], R"(emit agent-status {"Running":{"pipe":"/s","client_identity_policy":{"mode":"not-applicable"}}})");
}

TEST_F(DispatchTest, SubmitPresenceAnswersAPendingPromptOnce) {
  const std::string expired = "approval request has expired";
  // With no pending prompt for id 7, the call is refused as expired.
  EXPECT_EQ(error_of("submit_presence", R"({"id":7,"approved":true})"), expired);

  auto [sender, receiver] = make_reply_channel<bool>();
  state->presence_prompts->entries.emplace(7, std::move(sender));
  EXPECT_EQ(ok_of("submit_presence", R"({"id":7,"approved":true})"), Json(nullptr));
  std::optional<bool> answer;
  // A zero wait is enough because the answer was sent before the command returned.
  EXPECT_EQ(receiver.receive_for(std::chrono::seconds(0), answer), ReceiveStatus::Received);
  EXPECT_EQ(answer, true);
  // The entry was removed by the first answer, so a second answer for the same id is expired.
  EXPECT_EQ(error_of("submit_presence", R"({"id":7,"approved":true})"), expired);

  // The waiting side has gone: refused, and the entry is removed anyway.
  {
    // The receiver is dropped at the end of this scope, so sending to it fails.
    auto [late_sender, late_receiver] = make_reply_channel<bool>();
    state->presence_prompts->entries.emplace(8, std::move(late_sender));
  }
  EXPECT_EQ(error_of("submit_presence", R"({"id":8,"approved":false})"), expired);
  // The entry for 8 is removed even though its answer could not be delivered.
  EXPECT_TRUE(state->presence_prompts->entries.empty());
}

TEST_F(DispatchTest, PolicyStateAsksTheStoreInOrder) {
  Json reply = ok_of("policy_state");
  EXPECT_EQ(reply.dump(), R"({"state":{"status":"verified"},"rollback_protection":"best-effort",)"
                          R"("authentication":{"status":"locked"},"keys":[],"set_aside":[]})");
  // The recording store shows the reply is gathered from five queries in this order.
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"policy_status", "rollback_protection", "policy_authentication",
                                                      "pending_migration_keys", "set_aside_key_files"}));
}

// Key files that loading set aside stay in the state for as long as the
// program runs, so a page loaded at any time can name them: where each went,
// or why it could not be moved. Paths are shown as text (valid UTF-8).
TEST_F(DispatchTest, PolicyStateNamesTheKeyFilesSetAside) {
  // An entry carries either the folder the file was moved to or the reason it could not be moved;
  // the last path contains a byte that is not valid UTF-8.
  store->set_aside = {
      {.id = "vorlind-0123456789abcdef0123456789abcdef",
       .path = "/home/u/.local/share/io.vorlind.agent/tpm-keys/set-aside/vorlind-0123456789abcdef0123456789abcdef"},
      {.id = "vorlind-fedcba9876543210fedcba9876543210", .error = "Permission denied"},
      {.id = "vorlind-00000000000000000000000000000000", .path = "/home/\xff/set-aside/x"},
  };
  // The set-aside list must be the same from both commands.
  for (const char* command : {"policy_state", "retry_policy_state"}) {
    Json reply = ok_of(command);
    EXPECT_EQ(reply["set_aside"].dump(),
              R"([{"id":"vorlind-0123456789abcdef0123456789abcdef","path":"/home/u/.local/share/io.vorlind.agent/)"
              R"(tpm-keys/set-aside/vorlind-0123456789abcdef0123456789abcdef"},)"
              R"({"id":"vorlind-fedcba9876543210fedcba9876543210","error":"Permission denied"},)"
              "{\"id\":\"vorlind-00000000000000000000000000000000\",\"path\":\"/home/\xef\xbf\xbd/set-aside/x\"}]")
        << command;
  }
}

}  // namespace
}  // namespace vorlind::shell
