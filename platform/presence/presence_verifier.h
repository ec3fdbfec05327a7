#pragma once
// The system's check that the user is present before a key signs: first
// whether it can be asked at all, then the user's answer. The approval prompt
// asks it for every signature; only Verified approves.
#include <stop_token>
#include <string_view>

namespace vorlind::presence {

enum class Availability { Available, DeviceNotPresent, NotConfiguredForUser, DisabledByPolicy, DeviceBusy };

enum class Verification {
  Verified,
  DeviceNotPresent,
  NotConfiguredForUser,
  DisabledByPolicy,
  DeviceBusy,
  RetriesExhausted,
  Canceled,
  Failed,  // the check itself failed (no answer)
};

class PresenceVerifier {
 public:
  virtual ~PresenceVerifier() = default;

  // Stopping `cancel` ends the check as not available.
  virtual Availability check_availability(std::stop_token cancel) = 0;

  // Asks the user; blocks for as long as the system's dialog is open.
  // `consent_message` names the client, the key and the request. Stopping
  // `cancel` closes the dialog and answers Canceled.
  virtual Verification request_verification(std::string_view consent_message, std::stop_token cancel) = 0;
};

std::string_view to_string(Availability availability);
std::string_view to_string(Verification verification);

}  // namespace vorlind::presence
