// The approval prompt at command level: vorlind-harness shell on swtpm with a
// scripted presence check, ssh-keygen -Y sign as the client, the page's
// submit_pin answered through the shell's input.
#include "tests/approval/approval_fixture.h"

namespace vorlind::approval_tests {
namespace {

class ApprovalCommandTest : public ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    ASSERT_FALSE(create_key().empty());
  }

  // Signs and waits for the prompt; the "pin-prompt" payload.
  Json sign_until_prompt(std::unique_ptr<testing::BackgroundProgram>& client) {
    const std::size_t from = shell_->lines().size();
    client = start_signing();
    auto prompt = shell_->wait_for_event("pin-prompt", from);
    EXPECT_TRUE(prompt) << shell_log();
    return prompt ? (*prompt)["payload"] : Json();
  }

  std::optional<Json> dismissal(std::size_t from = 0) {
    auto line = shell_->wait_for_event("pin-dismiss", from);
    return line ? std::optional<Json>((*line)["payload"]) : std::nullopt;
  }
};

TEST_F(ApprovalCommandTest, PinTypedIntoThePageSignsAndTheSignatureVerifies) {
  start_shell();
  script_presence(true, "verified");
  std::unique_ptr<testing::BackgroundProgram> client;
  Json prompt = sign_until_prompt(client);
  EXPECT_EQ(prompt["id"], 1);
  EXPECT_EQ(prompt["key_name"], "laptop");
  EXPECT_EQ(prompt["request"], kFileRequest);
  EXPECT_TRUE(prompt["client"].is_string());
  // The window was shown and focused before the prompt went to the page.
  std::vector<std::string> app_requests;
  for (const auto& line : shell_->lines()) {
    if (line.contains("app")) app_requests.push_back(line["app"]);
  }
  EXPECT_EQ(app_requests, (std::vector<std::string>{"show_main_window", "focus_main_window"}));

  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}}), (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(dismissal(), (Json{{"id", 1}, {"timed_out", false}}));
  EXPECT_EQ(wait_client(*client), 0) << testing::read_file(dir() / "sign.err");
  EXPECT_TRUE(signature_verifies());
  EXPECT_EQ(wait_sign_results(2), (std::vector<std::string>{"requested", "ok"}));
}

TEST_F(ApprovalCommandTest, RefusedOrWrongPinFailsTheClient) {
  start_shell();
  script_presence(true, "verified");
  // Refused in the page: no PIN.
  std::unique_ptr<testing::BackgroundProgram> client;
  std::size_t from = shell_->lines().size();
  Json prompt = sign_until_prompt(client);
  ASSERT_EQ(prompt["id"], 1);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", nullptr}})["ok"], nullptr);
  EXPECT_EQ(dismissal(from), (Json{{"id", 1}, {"timed_out", false}}));
  EXPECT_NE(wait_client(*client), 0);

  // A wrong PIN: the TPM refuses it once; the agent does not try again.
  const auto lockouts_before = tpm().lockout_counter();
  from = shell_->lines().size();
  prompt = sign_until_prompt(client);
  ASSERT_EQ(prompt["id"], 2);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 2}, {"pin", "9999"}})["ok"], nullptr);
  EXPECT_EQ(dismissal(from), (Json{{"id", 2}, {"timed_out", false}}));
  EXPECT_NE(wait_client(*client), 0);
  EXPECT_LE(tpm().lockout_counter(), lockouts_before + 1);

  auto results = wait_sign_results(4);
  ASSERT_EQ(results.size(), 4u) << shell_log();
  EXPECT_EQ(results[0], "requested");
  EXPECT_EQ(results[1], "denied");
  EXPECT_EQ(results[2], "requested");
  EXPECT_TRUE(results[3].starts_with("error: ")) << results[3];
}

// Wrong PINs, key and policy PINs alike, say so and how many more lock every
// key; once the TPM locks them all, a request is refused with that before any
// presence check or PIN prompt. The suite's TPM gets 3 tries, and an hour
// before a failure is forgiven so that none is while the test runs.
TEST_F(ApprovalCommandTest, WrongPinsCountDownAndALockedTpmIsRefusedBeforeAnyPrompt) {
  testing::ScopedDictionaryAttack tries(tpm(), 3, 3600, 1);
  start_shell();
  script_presence(true, "verified");
  const std::string refused_auth =
      " (TPM / crypto provider error: sign: tpm:session(1):the authorization HMAC check failed and DA counter "
      "incremented (0x0000098E))";

  // A wrong policy PIN on delete counts like a key PIN.
  const Json listed = shell_->command("list_keys");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  const std::string id = listed["ok"][0]["id"];
  EXPECT_EQ(shell_->command("delete_key", {{"id", id}, {"policyPin", "wrong-policy-pin"}})["error"],
            "wrong policy PIN; 2 more wrong PINs lock every key on this TPM" + refused_auth);

  const std::vector<std::string> key_pin_texts = {
      "error: wrong PIN; one more wrong PIN locks every key on this TPM" + refused_auth,
      "error: wrong PIN; it locked every key on this TPM: one failure is forgiven every hour" + refused_auth,
  };
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < key_pin_texts.size(); ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<testing::BackgroundProgram> client;
    const std::size_t from = shell_->lines().size();
    Json prompt = sign_until_prompt(client);
    ASSERT_TRUE(prompt.contains("id")) << shell_log();
    EXPECT_EQ(shell_->command("submit_pin", {{"id", prompt["id"]}, {"pin", "9999"}})["ok"], nullptr);
    EXPECT_TRUE(dismissal(from));
    EXPECT_NE(wait_client(*client), 0);
    recorded += 2;
    auto results = wait_sign_results(recorded);
    ASSERT_EQ(results.size(), recorded) << shell_log();
    EXPECT_EQ(results[recorded - 1], key_pin_texts[i]);
  }
  ASSERT_EQ(prompt_events(), 4u);

  // Locked: refused at once, even for the right PIN, and nobody is asked.
  auto client = start_signing();
  EXPECT_NE(wait_client(*client), 0);
  auto results = wait_sign_results(recorded + 2);
  ASSERT_EQ(results.size(), recorded + 2) << shell_log();
  EXPECT_EQ(results[recorded], "requested");
  EXPECT_EQ(results[recorded + 1],
            "error: every key on this TPM is locked after too many wrong PINs (key and policy PINs count alike); "
            "one failure is forgiven every hour");
  EXPECT_EQ(prompt_events(), 4u);
}

TEST_F(ApprovalCommandTest, PresenceThatDoesNotVerifyFailsAtOnceWithoutPrompt) {
  start_shell();
  const std::vector<std::pair<bool, std::string>> cases = {
      {false, "verified"}, {true, "canceled"}, {true, "failed"}, {true, "retries-exhausted"}};
  std::size_t recorded = 0;
  for (const auto& [available, result] : cases) {
    SCOPED_TRACE(std::to_string(available) + " " + result);
    script_presence(available, result);
    auto client = start_signing();
    EXPECT_NE(wait_client(*client), 0);
    recorded += 2;
    auto results = wait_sign_results(recorded);
    ASSERT_EQ(results.size(), recorded);
    EXPECT_EQ(results[recorded - 2], "requested");
    EXPECT_EQ(results[recorded - 1], "denied");
  }
  EXPECT_EQ(prompt_events(), 0u);
  // No prompt took an id.
  script_presence(true, "verified");
  std::unique_ptr<testing::BackgroundProgram> client;
  EXPECT_EQ(sign_until_prompt(client)["id"], 1);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["ok"], nullptr);
  EXPECT_EQ(wait_client(*client), 0);
}

TEST_F(ApprovalCommandTest, UnansweredPromptTimesOut) {
  start_shell({"--pin-timeout-ms", "500"});
  script_presence(true, "verified");
  std::unique_ptr<testing::BackgroundProgram> client;
  ASSERT_EQ(sign_until_prompt(client)["id"], 1);
  EXPECT_EQ(dismissal(), (Json{{"id", 1}, {"timed_out", true}}));
  EXPECT_NE(wait_client(*client), 0);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["error"], "PIN request has expired");
}

TEST_F(ApprovalCommandTest, SubmitPinRulesComeBeforeTheLookup) {
  start_shell();
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 99}, {"pin", "abc"}})["error"], "PIN must be at least 4 characters");
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 99}, {"pin", "abcd"}})["error"], "PIN request has expired");
}

TEST_F(ApprovalCommandTest, ClosingTheWindowFailsTheClientAtOnce) {
  start_shell();  // the deadline stays 120 s: only the close can end the prompt
  script_presence(true, "verified");
  std::unique_ptr<testing::BackgroundProgram> client;
  ASSERT_EQ(sign_until_prompt(client)["id"], 1);
  shell_->send(Json{{"script", "close-window"}});
  EXPECT_EQ(dismissal(), (Json{{"id", 1}, {"timed_out", false}}));
  EXPECT_NE(wait_client(*client), 0);
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["error"], "PIN request has expired");
}

TEST_F(ApprovalCommandTest, ClientThatHangsUpEndsItsPrompt) {
  start_shell();
  script_presence(true, "verified");
  std::unique_ptr<testing::BackgroundProgram> client;
  ASSERT_EQ(sign_until_prompt(client)["id"], 1);
  ::kill(client->pid(), SIGKILL);
  client->stop();
  EXPECT_EQ(dismissal(), (Json{{"id", 1}, {"timed_out", false}}));
  EXPECT_EQ(shell_->command("submit_pin", {{"id", 1}, {"pin", kPin}})["error"], "PIN request has expired");
  EXPECT_EQ(wait_sign_results(2), (std::vector<std::string>{"requested", "denied"}));
}

TEST_F(ApprovalCommandTest, ClientThatHangsUpDuringPresenceIsAskedNoPin) {
  start_shell();
  script_presence(true, "wait");
  auto client = start_signing();
  ASSERT_TRUE(testing::wait_until([&] { return sign_results().size() == 1; }, std::chrono::seconds(30)));
  ::kill(client->pid(), SIGKILL);
  client->stop();
  ASSERT_TRUE(testing::wait_until([&] { return sign_results().size() == 2; }, std::chrono::seconds(30)))
      << shell_log();
  EXPECT_EQ(sign_results()[1], "denied");
  EXPECT_EQ(prompt_events(), 0u);
}

}  // namespace
}  // namespace vorlind::approval_tests
