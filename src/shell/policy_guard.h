#pragma once
// The policy guard: every command that changes the keys or the key policy runs
// under AppState::policy_lock, with the policy locked before and after, and,
// where the store asks for it, unlocked by the global policy PIN for this one
// operation only.
#include <functional>
#include <optional>
#include <string_view>

#include "shell/app_state.h"
#include "shell/commands.h"
#include "util/secret_buffer.h"

namespace vorlind::shell {

inline constexpr std::string_view kPolicyLockUnavailable = "policy operation lock is unavailable";
inline constexpr std::string_view kPolicyPinRequired = "this operation requires the global policy PIN";

enum class PolicyPinStep {
  Required,             // unlock with the policy PIN when the store requires one
  UnlessSetupRequired,  // as Required, skipped while no policy anchor exists yet
  None,                 // no unlock (setting the PIN up, reloading)
};

// The operation runs while the lock is held and the policy is unlocked (when
// the step asked for it); it answers the reply or the error text.
using PolicyOperation = std::function<CommandResult(KeyStore& store)>;

// Takes the lock (or answers kPolicyLockUnavailable without touching the
// store when it is poisoned), locks the policy, runs the PIN step and the
// operation, locks the policy again on every path and releases the lock. The
// policy PIN is wiped when the call ends, however it ends.
//
// An exception that escapes while the lock is held still locks the policy
// (best effort), then poisons the lock for the rest of the run and goes on to
// the caller.
CommandResult run_policy_guarded(AppState& state, std::optional<SecretBuffer> policy_pin, PolicyPinStep pin_step,
                                 const PolicyOperation& operation);

}  // namespace vorlind::shell
