#pragma once
// Presence through polkit: CheckAuthorization of the action
// io.vorlind.agent.sign for this very process, with user interaction allowed,
// so the desktop's authentication agent asks the user to authenticate. The
// action's defaults are auth_self (never *_keep): every signature asks again.
//
// Available means the authority answers on the system bus and the action is
// registered there; anything else is DeviceNotPresent.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/presence/presence_verifier.h"

namespace vorlind::presence {

inline constexpr std::string_view kSignActionId = "io.vorlind.agent.sign";

class PolkitPresenceVerifier final : public PresenceVerifier {
 public:
  Availability check_availability(std::stop_token cancel) override;
  Verification request_verification(std::string_view consent_message, std::stop_token cancel) override;

 private:
  std::atomic<std::uint64_t> checks_{0};  // makes each cancellation id unique
};

}  // namespace vorlind::presence
