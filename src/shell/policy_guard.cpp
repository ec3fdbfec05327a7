#include "shell/policy_guard.h"

#include <mutex>

namespace vorlind::shell {
namespace {

bool needs_pin_step(KeyStore& store, PolicyPinStep pin_step) {
  switch (pin_step) {
    case PolicyPinStep::None:
      return false;
    case PolicyPinStep::UnlessSetupRequired:
      if (store.policy_authentication().kind == PolicyAuthenticationKind::SetupRequired) return false;
      break;
    case PolicyPinStep::Required:
      break;
  }
  return store.requires_policy_pin();
}

// Everything between the two lock_policy calls.
CommandResult unlock_and_run(KeyStore& store, const std::optional<SecretBuffer>& policy_pin, PolicyPinStep pin_step,
                             const PolicyOperation& operation) {
  if (needs_pin_step(store, pin_step)) {
    if (!policy_pin) return unexpected(std::string(kPolicyPinRequired));
    if (auto unlocked = store.unlock_policy(*policy_pin); !unlocked) {
      return unexpected(format_store_error(unlocked.error()));
    }
  }
  return operation(store);
}

}  // namespace

CommandResult run_policy_guarded(AppState& state, std::optional<SecretBuffer> policy_pin, PolicyPinStep pin_step,
                                 const PolicyOperation& operation) {
  // Declared after policy_pin, so the lock is released before the PIN is wiped.
  std::unique_lock held(state.policy_lock->mutex);
  if (state.policy_lock->poisoned.load()) return unexpected(std::string(kPolicyLockUnavailable));

  KeyStore& store = *state.key_store;
  try {
    store.lock_policy();
    CommandResult result = unlock_and_run(store, policy_pin, pin_step, operation);
    store.lock_policy();
    return result;
  } catch (...) {
    // Leave no unlocked policy behind if the store still answers; then no
    // later command may trust the state this one left.
    try {
      store.lock_policy();
    } catch (...) {
    }
    state.policy_lock->poisoned.store(true);
    throw;
  }
}

}  // namespace vorlind::shell
