// The policy guard and the policy commands against a recording store double:
// which store calls each path makes, in order, and what the page is answered.
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/commands.h"
#include "shell/policy_guard.h"
#include "src/tests/recording_key_store.h"
#include "src/tests/scripted_picker_app.h"

namespace vorlind::shell {
namespace {

using Calls = std::vector<std::string>;
using testing::RecordingKeyStore;

// Stands for the correct policy PIN; the double accepts any text unless unlock_error is set.
constexpr char kPolicyPin[] = "policy-pin-1";

// Commands reach the store only through context_.state->key_store, so whenever store_ is replaced,
// state_ must point at the new double too.
class PolicyGuardTest : public ::testing::Test {
 protected:
  PolicyGuardTest() {
    state_->key_store = store_;
    context_.app = std::make_shared<testing::ScriptedPickerApp>();
    context_.state = state_;
  }
  // Gives a new, empty call log and default answers but keeps the same AppState, and with it the
  // same policy lock, which is how a poisoned lock outlives a store swap.
  void fresh_store() {
    store_ = std::make_shared<RecordingKeyStore>();
    state_->key_store = store_;
  }
  // An engaged optional is how a PIN is passed to the commands; std::nullopt stands for no PIN
  // given.
  static std::optional<SecretBuffer> pin(const char* text = kPolicyPin) { return SecretBuffer(std::string_view(text)); }

  std::shared_ptr<RecordingKeyStore> store_ = std::make_shared<RecordingKeyStore>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  CommandContext context_;
};

// The guarded commands, each with the store call it stands for.
struct GuardedCommand {
  // Used for SCOPED_TRACE and to pick the pre-PIN call sequence.
  const char* name;
  // The name the double records for the command's store operation; seal_legacy_policy reaches
  // confirm_migration.
  const char* store_call;
  std::function<CommandResult(const CommandContext&, std::optional<SecretBuffer>)> run;
};

// Built once; each lambda adapts a command to the shared (context, optional PIN) form so one loop
// can drive them all.
const std::vector<GuardedCommand>& guarded_commands() {
  static const std::vector<GuardedCommand> commands = {
      {"delete_key", "delete_key",
       [](const CommandContext& c, std::optional<SecretBuffer> p) { return delete_key(c, "vorlind-x", std::move(p)); }},
      {"seal_legacy_policy", "confirm_migration",
       [](const CommandContext& c, std::optional<SecretBuffer> p) { return seal_legacy_policy(c, std::move(p)); }},
      {"discard_quarantined_policy", "discard_quarantined_policy",
       [](const CommandContext& c, std::optional<SecretBuffer> p) {
         return discard_quarantined_policy(c, std::move(p));
       }},
      {"create_key", "create_key",
       [](const CommandContext& c, std::optional<SecretBuffer> p) {
         CreateKeyArgs args;
         args.name = "laptop";
         args.require_hello = true;
         args.require_pin = true;
         // The key's own PIN is separate from the policy PIN; only policy_pin is varied by the
         // tests.
         args.pin = SecretBuffer(std::string_view("1234"));
         args.policy_pin = std::move(p);
         return create_key(c, std::move(args));
       }},
  };
  return commands;
}

// For discard the PIN step starts by asking for the authentication.
Calls before_pin_step(const GuardedCommand& command) {
  // Matched by name, so any further command that reads the authentication first must be added
  // here.
  if (std::string(command.name) == "discard_quarantined_policy") {
    return {"lock_policy", "policy_authentication", "requires_policy_pin"};
  }
  return {"lock_policy", "requires_policy_pin"};
}
// a is taken by value, so the result is a copy extended by b and the caller's vectors stay
// unchanged.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four paths per command: no PIN, an unlock failure, an operation failure and success; on each of
// them lock_policy must be the last call.
TEST_F(PolicyGuardTest, EveryGuardedCommandLocksThePolicyAgainOnEveryPath) {
  for (const auto& command : guarded_commands()) {
    SCOPED_TRACE(command.name);
    {  // no policy PIN
      // The log accumulates in a single double, so each path needs its own fresh double.
      fresh_store();
      auto result = command.run(context_, std::nullopt);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "this operation requires the global policy PIN");
      // Without a PIN, no unlock_policy is attempted; the command stops after requires_policy_pin
      // and locks again.
      EXPECT_EQ(store_->calls(), concat(before_pin_step(command), {"lock_policy"}));
    }
    {  // wrong policy PIN
      fresh_store();
      // Unlock fails, so the store operation is never reached; the reply is the store's crypto
      // error text.
      store_->unlock_error = StoreError::crypto("wrong");
      auto result = command.run(context_, pin("short"));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "TPM / crypto provider error: wrong");
      // Shows that the exact PIN text given to the command reached the store.
      EXPECT_EQ(store_->unlocked_with, "short");
      EXPECT_EQ(store_->calls(), concat(before_pin_step(command), {"unlock_policy", "lock_policy"}));
    }
    {  // the operation fails
      fresh_store();
      // Unlock succeeds, so the operation runs and its not_found error becomes the reply.
      store_->operation_error = StoreError::not_found();
      auto result = command.run(context_, pin());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "key not found");
      EXPECT_EQ(store_->calls(),
                concat(before_pin_step(command), {"unlock_policy", command.store_call, "lock_policy"}));
    }
    {  // success
      fresh_store();
      auto result = command.run(context_, pin());
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(store_->calls(),
                concat(before_pin_step(command), {"unlock_policy", command.store_call, "lock_policy"}));
    }
  }
}

TEST_F(PolicyGuardTest, SimpleGuardedCommandsAnswerNullOrTheStoreText) {
  // Delete and seal answer JSON null on success.
  EXPECT_EQ(delete_key(context_, "vorlind-x", pin()).value(), Json(nullptr));
  EXPECT_EQ(seal_legacy_policy(context_, pin()).value(), Json(nullptr));
  auto hello = set_require_hello(context_, "vorlind-x", false, pin());
  ASSERT_FALSE(hello);
  // The store's refusal passes through unchanged, yet the policy is still locked again afterwards.
  EXPECT_EQ(hello.error(), "protection is fixed at creation on Windows; make a new key");
  EXPECT_EQ(store_->calls().back(), "lock_policy");
}

TEST_F(PolicyGuardTest, DiscardSkipsThePinStepOnlyWhileSetupIsRequired) {
  // While setup is required, discard asks for the authentication and goes straight to the
  // operation, with no requires_policy_pin and no unlock_policy.
  store_->authentication = PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired);
  auto discarded = discard_quarantined_policy(context_, std::nullopt);
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(discarded.value()["backup"], Json("/data/Vorlind/keys.json.quarantined"));
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "policy_authentication", "discard_quarantined_policy",
                                    "lock_policy"}));

  // The store's own refusal is the answer then, also without a PIN.
  fresh_store();
  store_->authentication = PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired);
  store_->operation_error = StoreError::other("policy metadata is not quarantined");
  EXPECT_EQ(discard_quarantined_policy(context_, std::nullopt).error(), "policy metadata is not quarantined");

  // Every other authentication state, including an unavailable one with a detail, demands the PIN
  // when none is given.
  for (auto other : {PolicyAuthentication::of(PolicyAuthenticationKind::Locked),
                     PolicyAuthentication::of(PolicyAuthenticationKind::ReenrollmentRequired),
                     PolicyAuthentication::unavailable("anchor unreadable")}) {
    fresh_store();
    store_->authentication = other;
    EXPECT_EQ(discard_quarantined_policy(context_, std::nullopt).error(),
              "this operation requires the global policy PIN");
  }
}

TEST_F(PolicyGuardTest, DiscardAnswersABackupPathThatIsNotUtf8AsText) {
  // The \xff byte makes the path invalid UTF-8; the reply must still be text, with a replacement
  // character in that byte's place.
  store_->backup_path = std::string("/data/Vorl\xffind/keys.json.bak");
  EXPECT_EQ(discard_quarantined_policy(context_, pin()).value()["backup"],
            Json("/data/Vorl\xef\xbf\xbd" "ind/keys.json.bak"));
}

// The page's words after a discard come from this reply alone: the policy
// state read after it may be unavailable and list no key although the
// discard resealed them, and a failure after the reseal is the store's own
// text.
TEST_F(PolicyGuardTest, DiscardAnswersWhatItResealedAndWhatFailedAfter) {
  // Each case pairs an outcome set in the double with the exact compact JSON the page receives.
  struct Case {
    DiscardOutcome outcome;
    std::string reply;
  };
  // The reseal of 3 keys succeeded, but a later step failed; the call still succeeds, and
  // failure_after carries the error's text instead of null.
  DiscardOutcome failed_after;
  failed_after.resealed = 3;
  failed_after.failure_after = StoreError::io_errno(5, "/data/Vorlind/keys.json.enrolled");
  DiscardOutcome new_key;
  new_key.resealed = 2;
  new_key.without_record = 1;
  new_key.new_policy_pin = true;
  const std::vector<Case> cases = {
      {DiscardOutcome{},
       R"({"backup":"/data/Vorlind/keys.json.quarantined","resealed":0,"without_record":0,"new_policy_pin":false,)"
       R"("failure_after":null})"},
      {failed_after,
       R"({"backup":"/data/Vorlind/keys.json.quarantined","resealed":3,"without_record":0,"new_policy_pin":false,)"
       R"j("failure_after":"io error: /data/Vorlind/keys.json.enrolled: Input/output error (os error 5)"})j"},
      {new_key,
       R"({"backup":"/data/Vorlind/keys.json.quarantined","resealed":2,"without_record":1,"new_policy_pin":true,)"
       R"("failure_after":null})"},
  };
  for (const Case& c : cases) {
    fresh_store();
    store_->discarded = c.outcome;
    // Comparing dump() text checks key order and every field, not just equality of values.
    EXPECT_EQ(discard_quarantined_policy(context_, pin()).value().dump(), c.reply);
  }
}

// Neither command takes a policy PIN, so the calls go straight from lock_policy to the operation
// and back to lock_policy.
TEST_F(PolicyGuardTest, SetPolicyPinAndRetryHaveNoPinStep) {
  EXPECT_EQ(set_policy_pin(context_, SecretBuffer(std::string_view(kPolicyPin))).value(), Json(nullptr));
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "set_policy_pin", "lock_policy"}));

  fresh_store();
  store_->operation_error = StoreError::other("changing an existing global policy PIN is not supported");
  EXPECT_EQ(set_policy_pin(context_, SecretBuffer(std::string_view(kPolicyPin))).error(),
            "changing an existing global policy PIN is not supported");
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "set_policy_pin", "lock_policy"}));

  fresh_store();
  store_->operation_error = StoreError::policy_invalid("bad signature");
  // A policy_invalid error gets the quarantine prefix in front of its detail.
  EXPECT_EQ(retry_policy_state(context_).error(), "key policy metadata is quarantined: bad signature");
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "retry_policy_load", "lock_policy"}));
}

TEST_F(PolicyGuardTest, RetryBuildsTheStateWhileTheLockIsHeld) {
  // The same value answers the reload and the later policy_status read, so the view reports it.
  store_->reloaded = PolicyStatus::quarantined("bad signature");
  auto state = retry_policy_state(context_);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state.value()["state"], (Json{{"status", "quarantined"}, {"detail", "bad signature"}}));
  // The double's default authentication is Locked.
  EXPECT_EQ(state.value()["authentication"], (Json{{"status", "locked"}}));
  // The view's reads come between the reload and the final lock.
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "retry_policy_load", "policy_status", "rollback_protection",
                                    "policy_authentication", "pending_migration_keys", "set_aside_key_files",
                                    "lock_policy"}));
}

TEST_F(PolicyGuardTest, AnExceptionPoisonsTheLockAndLaterCommandsTouchNoStore) {
  // Throws inside the store's delete_key, after the name is recorded.
  store_->during_operation = [] { throw std::runtime_error("store failed abnormally"); };
  EXPECT_THROW((void)delete_key(context_, "vorlind-x", pin()), std::runtime_error);
  // The policy was still locked again on the way out.
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "requires_policy_pin", "unlock_policy", "delete_key",
                                    "lock_policy"}));
  // The flag lives on the AppState's lock, which fresh_store leaves in place.
  EXPECT_TRUE(state_->policy_lock->poisoned);

  fresh_store();
  // Every command goes through the same lock, with or without a PIN step.
  std::vector<std::function<CommandResult()>> every_command = {
      [&] { return delete_key(context_, "vorlind-x", pin()); },
      [&] { return set_require_hello(context_, "vorlind-x", true, pin()); },
      [&] { return seal_legacy_policy(context_, pin()); },
      [&] { return discard_quarantined_policy(context_, pin()); },
      [&] { return set_policy_pin(context_, SecretBuffer(std::string_view(kPolicyPin))); },
      [&] { return retry_policy_state(context_); },
      [&] {
        CreateKeyArgs args;
        args.name = "laptop";
        args.policy_pin = pin();
        return create_key(context_, std::move(args));
      },
  };
  for (auto& command : every_command) {
    auto result = command();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "policy operation lock is unavailable");
  }
  // A poisoned lock stops every command before any store call, even lock_policy.
  EXPECT_TRUE(store_->calls().empty());
  // The lock itself is free again: a poisoned lock still refuses, it does not hang.
  EXPECT_TRUE(state_->policy_lock->mutex.try_lock());
  state_->policy_lock->mutex.unlock();
}

}  // namespace
}  // namespace vorlind::shell
