// The policy commands: each runs its one key-store operation under the policy
// guard (policy_guard.h).
#include "shell/commands.h"
#include "shell/policy_guard.h"
#include "shell/reply_records.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

// A store call that answers nothing becomes the reply null.
CommandResult null_or_error(const StoreResult<void>& result) {
  if (!result) return unexpected(format_store_error(result.error()));
  return Json(nullptr);
}

// What a discard did, for the page's words after it: the policy status read
// afterwards may be unavailable (a failure after the reseal) and list no key.
// The path is text; bytes that are not UTF-8 become U+FFFD.
Json discard_reply(const DiscardOutcome& outcome) {
  Json reply = Json::object();
  reply["backup"] = utf8_lossy(outcome.backup.native());
  reply["resealed"] = outcome.resealed;
  reply["without_record"] = outcome.without_record;
  reply["new_policy_pin"] = outcome.new_policy_pin;
  reply["failure_after"] = outcome.failure_after ? Json(format_store_error(*outcome.failure_after)) : Json(nullptr);
  return reply;
}

}  // namespace

CommandResult delete_key(const CommandContext& context, std::string id, std::optional<SecretBuffer> policy_pin) {
  return run_policy_guarded(*context.state, std::move(policy_pin), PolicyPinStep::Required,
                            [&](KeyStore& store) { return null_or_error(store.delete_key(id)); });
}

CommandResult set_require_hello(const CommandContext& context, std::string id, bool require,
                                std::optional<SecretBuffer> policy_pin) {
  return run_policy_guarded(*context.state, std::move(policy_pin), PolicyPinStep::Required,
                            [&](KeyStore& store) { return null_or_error(store.set_require_hello(id, require)); });
}

CommandResult seal_legacy_policy(const CommandContext& context, std::optional<SecretBuffer> policy_pin) {
  return run_policy_guarded(*context.state, std::move(policy_pin), PolicyPinStep::Required,
                            [](KeyStore& store) { return null_or_error(store.confirm_migration()); });
}

CommandResult discard_quarantined_policy(const CommandContext& context, std::optional<SecretBuffer> policy_pin) {
  return run_policy_guarded(*context.state, std::move(policy_pin), PolicyPinStep::UnlessSetupRequired,
                            [](KeyStore& store) -> CommandResult {
                              auto outcome = store.discard_quarantined_policy();
                              if (!outcome) return unexpected(format_store_error(outcome.error()));
                              return discard_reply(*outcome);
                            });
}

CommandResult set_policy_pin(const CommandContext& context, SecretBuffer pin) {
  // `pin` outlives the guard: it is wiped when this function returns, after
  // the lock has been released.
  return run_policy_guarded(*context.state, std::nullopt, PolicyPinStep::None,
                            [&](KeyStore& store) { return null_or_error(store.set_policy_pin(pin)); });
}

CommandResult retry_policy_state(const CommandContext& context) {
  return run_policy_guarded(*context.state, std::nullopt, PolicyPinStep::None, [](KeyStore& store) -> CommandResult {
    auto reloaded = store.retry_policy_load();
    if (!reloaded) return unexpected(format_store_error(reloaded.error()));
    // Built before the lock is released, so it shows what the reload produced.
    return serialize_policy_state(policy_state_view(store));
  });
}

}  // namespace vorlind::shell
