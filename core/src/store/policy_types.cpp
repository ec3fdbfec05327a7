/*
 * Turns the policy status, authentication and rollback-protection enumerators into their fixed
 * lowercase, hyphenated names. Each switch names every enumerator. A value outside them, such as
 * an integer cast into the enum, falls through to the most cautious name.
 */
#include "store/policy_types.h"

namespace vorlind {

std::string_view policy_status_text(PolicyStatusKind kind) {
  switch (kind) {
    case PolicyStatusKind::Verified: return "verified";
    case PolicyStatusKind::MigrationRequired: return "migration-required";
    case PolicyStatusKind::Unavailable: return "unavailable";
    case PolicyStatusKind::Quarantined: return "quarantined";
  }
  // An out-of-range status reads as unavailable, never as verified.
  return "unavailable";
}

std::string_view policy_authentication_text(PolicyAuthenticationKind kind) {
  switch (kind) {
    case PolicyAuthenticationKind::NotRequired: return "not-required";
    case PolicyAuthenticationKind::ProviderManaged: return "provider-managed";
    case PolicyAuthenticationKind::SetupRequired: return "setup-required";
    case PolicyAuthenticationKind::ReenrollmentRequired: return "reenrollment-required";
    case PolicyAuthenticationKind::Locked: return "locked";
    case PolicyAuthenticationKind::Unlocked: return "unlocked";
    case PolicyAuthenticationKind::Unavailable: return "unavailable";
  }
  // An unknown kind likewise reads as unavailable, not unlocked.
  return "unavailable";
}

std::string_view rollback_protection_text(RollbackProtection protection) {
  switch (protection) {
    case RollbackProtection::Supported: return "supported";
    case RollbackProtection::BestEffort: return "best-effort";
    case RollbackProtection::Unsupported: return "unsupported";
  }
  // An unknown protection level claims none.
  return "unsupported";
}

}  // namespace vorlind
