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
                              auto backup = store.discard_quarantined_policy();
                              if (!backup) return unexpected(format_store_error(backup.error()));
                              // The page shows the path as text; bytes that are
                              // not UTF-8 become U+FFFD.
                              return Json(utf8_lossy(backup->native()));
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
