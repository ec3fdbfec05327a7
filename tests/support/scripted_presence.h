#pragma once
// Test-only presence check that answers as the test scripts it (the harness's
// {"script":"presence",...} lines). Until scripted it is not available, so
// nothing is approved without a test asking for it.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/presence/presence_verifier.h"

namespace vorlind::testing {

class ScriptedPresence final : public presence::PresenceVerifier {
 public:
  // `wait`: verification waits until it is cancelled (the client hangs up).
  void script(bool available, presence::Verification result, bool wait = false);

  presence::Availability check_availability(std::stop_token cancel) override;
  presence::Verification request_verification(std::string_view consent_message, std::stop_token cancel) override;

  // "verified", "canceled", "failed", "retries-exhausted", "device-busy",
  // "disabled-by-policy", "not-configured-for-user", "device-not-present".
  static std::optional<presence::Verification> parse_result(std::string_view text);

 private:
  std::mutex mutex_;
  bool available_ = false;
  presence::Verification result_ = presence::Verification::Failed;
  bool wait_ = false;
};

}  // namespace vorlind::testing
