/*
 * Presence verifier driven by script() calls. Availability and the result come from fields set
 * under the mutex. When waiting is scripted, verification blocks until its stop token fires and
 * then reports Canceled. parse_result maps the harness's result words to Verification values.
 */
#include "tests/support/scripted_presence.h"

#include <array>
#include <utility>

namespace vorlind::testing {

using presence::Availability;
using presence::Verification;

void ScriptedPresence::script(bool available, Verification result, bool wait) {
  std::lock_guard lock(mutex_);
  available_ = available;
  result_ = result;
  wait_ = wait;
}

// The stop token is ignored; the answer comes straight from the last script.
Availability ScriptedPresence::check_availability(std::stop_token) {
  std::lock_guard lock(mutex_);
  return available_ ? Availability::Available : Availability::DeviceNotPresent;
}

Verification ScriptedPresence::request_verification(std::string_view, std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  // While waiting, a condition variable nobody notifies, whose predicate is never true, releases
  // the mutex, so only a stop request ends the wait. A later script() call does not wake it.
  if (!wait_) return result_;
  std::condition_variable_any never;
  never.wait(lock, cancel, [] { return false; });
  return Verification::Canceled;
}

std::optional<Verification> ScriptedPresence::parse_result(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Verification>, 8> kResults{{
      {"verified", Verification::Verified},
      {"device-not-present", Verification::DeviceNotPresent},
      {"not-configured-for-user", Verification::NotConfiguredForUser},
      {"disabled-by-policy", Verification::DisabledByPolicy},
      {"device-busy", Verification::DeviceBusy},
      {"retries-exhausted", Verification::RetriesExhausted},
      {"canceled", Verification::Canceled},
      {"failed", Verification::Failed},
  }};
  // Exact, case-sensitive match; any other word gives nullopt.
  for (const auto& [name, result] : kResults) {
    if (name == text) return result;
  }
  return std::nullopt;
}

}  // namespace vorlind::testing
