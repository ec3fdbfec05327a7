/*
 * Test double for KeyStore that logs the name of each recording call under a mutex and answers
 * from public fields the test sets beforehand. Mutating calls go through operation(), which
 * records the name first and then runs during_operation, so a hook that throws still leaves its
 * call in the log. void_operation adds the shared operation_error check on top. Reads such as
 * policy_status or policy_authentication only record their name and return a field. sign reports a
 * test failure, while the capability queries answer fixed values without recording anything.
 */
#pragma once
// A KeyStore double for the policy commands' tests: records the name of every
// call in order and answers from fields the test sets. Calls the policy
// commands never make fail the test.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/key_store.h"

namespace vorlind::shell::testing {

class RecordingKeyStore : public KeyStore {
 public:
  // Answers.
  PolicyAuthentication authentication = PolicyAuthentication::of(PolicyAuthenticationKind::Locked);
  // unlock_policy still records the call and keeps the PIN text in unlocked_with before it returns
  // this error.
  std::optional<StoreError> unlock_error;
  // One error field serves every operation, so a test can fail whichever operation a command
  // reaches; set_require_hello ignores it.
  std::optional<StoreError> operation_error;  // delete, seal, set_policy_pin, discard, create, retry
  // Copied into every successful discard reply, over whatever backup discarded holds.
  std::filesystem::path backup_path = "/data/Vorlind/keys.json.quarantined";
  DiscardOutcome discarded;  // what discard_quarantined_policy answers, with backup_path
  // Answers both policy_status and a successful retry_policy_load, so a retry's view shows the
  // reloaded state.
  PolicyStatus reloaded = PolicyStatus::verified();
  std::vector<SetAsideKeyFile> set_aside;
  // Runs inside the operation call (to throw or to block).
  std::function<void()> during_operation;

  // What was asked.
  std::vector<std::string> calls() const {
    // Copies the log under the same mutex record() takes, so a test can read it while another
    // thread is held inside a blocking during_operation.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Set on every unlock_policy call, including failing ones.
  std::optional<std::string> unlocked_with;
  std::string created_name;
  std::optional<CreateKeyRequest> created_request;

  // Comma operator: record runs first, then the empty vector becomes the result.
  StoreResult<std::vector<KeyMeta>> list_keys() override { return record("list_keys"), std::vector<KeyMeta>(); }
  StoreResult<std::vector<KeyMeta>> list_signing_keys() override {
    return record("list_signing_keys"), std::vector<KeyMeta>();
  }
  // Inputs are copied before operation_error is checked, so a test can inspect the request even
  // when the call fails.
  StoreResult<KeyMeta> create_key(std::string_view name, const CreateKeyRequest& request) override {
    operation("create_key");
    created_name = std::string(name);
    created_request = request;
    if (operation_error) return unexpected(*operation_error);
    KeyMeta meta;
    meta.id = "vorlind-0123456789abcdef0123456789abcdef";
    meta.name = std::string(name);
    meta.algorithm = "ecdsa-sha2-nistp256";
    meta.public_blob = {0, 0, 0, 1, 'x'};
    meta.hosts = request.hosts;
    meta.pinned_host_keys = request.pinned_host_keys;
    // A request without strict_destination yields Advisory.
    meta.destination_mode = request.strict_destination ? DestinationMode::Strict : DestinationMode::Advisory;
    meta.pin_kdf = PinKdfConfig{};
    return meta;
  }
  StoreResult<void> delete_key(std::string_view) override { return void_operation("delete_key"); }
  StoreResult<void> set_require_hello(std::string_view, bool) override {
    record("set_require_hello");
    // Refuses on every call without going through operation(), so neither the hook nor
    // operation_error applies here.
    return unexpected(StoreError::other("protection is fixed at creation on Windows; make a new key"));
  }
  StoreResult<std::vector<std::uint8_t>> sign(std::string_view, std::span<const std::uint8_t>,
                                              const std::optional<SecretBuffer>&, std::uint32_t) override {
    // ADD_FAILURE marks the test failed but lets it go on, so the caller still gets an error back.
    ADD_FAILURE() << "sign";
    return unexpected(StoreError::other("sign"));
  }
  std::vector<KeyAlgorithm> supported_algorithms() override { return {KeyAlgorithm::EcdsaP256}; }
  bool pin_supported() override { return true; }
  StoreResult<std::optional<KeyMeta>> find_signing_key(std::span<const std::uint8_t>) override {
    // Answers "no key" and records nothing.
    return std::optional<KeyMeta>();
  }
  bool presence_fixed_at_creation() override { return true; }
  PolicyStatus policy_status() override { return record("policy_status"), reloaded; }
  std::vector<KeyMeta> pending_migration_keys() override {
    return record("pending_migration_keys"), std::vector<KeyMeta>();
  }
  std::vector<SetAsideKeyFile> set_aside_key_files() override { return record("set_aside_key_files"), set_aside; }
  StoreResult<void> confirm_migration() override { return void_operation("confirm_migration"); }
  RollbackProtection rollback_protection() override {
    return record("rollback_protection"), RollbackProtection::BestEffort;
  }
  // Always true, so a guarded command always moves on to its PIN step.
  bool requires_policy_pin() override { return record("requires_policy_pin"), true; }
  PolicyAuthentication policy_authentication() override { return record("policy_authentication"), authentication; }
  StoreResult<void> unlock_policy(const SecretBuffer& policy_pin) override {
    record("unlock_policy");
    // Keeps the secret as a plain string so tests can compare the exact PIN that arrived.
    unlocked_with = std::string(policy_pin.view());
    if (unlock_error) return unexpected(*unlock_error);
    return {};
  }
  void lock_policy() override { record("lock_policy"); }
  StoreResult<void> set_policy_pin(const SecretBuffer&) override { return void_operation("set_policy_pin"); }
  StoreResult<PolicyStatus> retry_policy_load() override {
    operation("retry_policy_load");
    if (operation_error) return unexpected(*operation_error);
    return reloaded;
  }
  StoreResult<DiscardOutcome> discard_quarantined_policy() override {
    operation("discard_quarantined_policy");
    if (operation_error) return unexpected(*operation_error);
    // Works on a copy, so the discarded field stays the same across repeated calls.
    DiscardOutcome outcome = discarded;
    outcome.backup = backup_path;
    return outcome;
  }

 private:
  // mutex_ guards only calls_; the answer fields are read without it.
  void record(const char* name) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
  }
  void operation(const char* name) {
    record(name);
    if (during_operation) during_operation();
  }
  StoreResult<void> void_operation(const char* name) {
    operation(name);
    if (operation_error) return unexpected(*operation_error);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vorlind::shell::testing
