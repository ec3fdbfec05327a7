/*
 * Maps each Availability and Verification value to the lowercase, hyphenated word that the
 * presence probe prints and the polkit tests compare against, such as "device-not-present" or
 * "retries-exhausted".
 */
#include "platform/presence/presence_verifier.h"

namespace vorlind::presence {

std::string_view to_string(Availability availability) {
  switch (availability) {
    case Availability::Available:
      return "available";
    case Availability::DeviceNotPresent:
      return "device-not-present";
    case Availability::NotConfiguredForUser:
      return "not-configured-for-user";
    case Availability::DisabledByPolicy:
      return "disabled-by-policy";
    case Availability::DeviceBusy:
      return "device-busy";
  }
  // Reached only by a value outside the named enumerators, such as an integer cast to
  // Availability, because the switch returns for every named one.
  return "unknown";
}

std::string_view to_string(Verification verification) {
  switch (verification) {
    case Verification::Verified:
      return "verified";
    case Verification::DeviceNotPresent:
      return "device-not-present";
    case Verification::NotConfiguredForUser:
      return "not-configured-for-user";
    case Verification::DisabledByPolicy:
      return "disabled-by-policy";
    case Verification::DeviceBusy:
      return "device-busy";
    case Verification::RetriesExhausted:
      return "retries-exhausted";
    case Verification::Canceled:
      return "canceled";
    case Verification::Failed:
      return "failed";
  }
  // Reached only by a value outside the named enumerators, for the same reason as the Availability
  // version above.
  return "unknown";
}

}  // namespace vorlind::presence
