#pragma once
// Values that describe the key policy: its status in the store, how changes
// are authorized, the strength of rollback protection, and the policy
// anchor's answer about its TPM key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace vorlind {

enum class PolicyStatusKind { Verified, MigrationRequired, Unavailable, Quarantined };

// Only Unavailable and Quarantined carry a detail. Details are often built
// from file content; they are always valid UTF-8 (other bytes become U+FFFD),
// so every status serializes.
struct PolicyStatus {
  PolicyStatusKind kind = PolicyStatusKind::Quarantined;
  std::string detail;

  static PolicyStatus verified() { return {PolicyStatusKind::Verified, {}}; }
  static PolicyStatus migration_required() { return {PolicyStatusKind::MigrationRequired, {}}; }
  static PolicyStatus unavailable(std::string detail) {
    return {PolicyStatusKind::Unavailable, into_valid_utf8(std::move(detail))};
  }
  static PolicyStatus quarantined(std::string detail) {
    return {PolicyStatusKind::Quarantined, into_valid_utf8(std::move(detail))};
  }

  bool is_verified() const { return kind == PolicyStatusKind::Verified; }
  bool has_detail() const { return kind == PolicyStatusKind::Unavailable || kind == PolicyStatusKind::Quarantined; }
  bool operator==(const PolicyStatus&) const = default;
};
// "verified", "migration-required", "unavailable", "quarantined".
std::string_view policy_status_text(PolicyStatusKind kind);

// The status a store has before its policy was loaded.
inline constexpr std::string_view kPolicyNotLoaded = "policy has not been loaded";

enum class PolicyAuthenticationKind {
  NotRequired,
  ProviderManaged,
  SetupRequired,
  ReenrollmentRequired,
  Locked,
  Unlocked,
  Unavailable,
};

// Only Unavailable carries a detail.
struct PolicyAuthentication {
  PolicyAuthenticationKind kind = PolicyAuthenticationKind::Locked;
  std::string detail;

  static PolicyAuthentication of(PolicyAuthenticationKind kind) { return {kind, {}}; }
  static PolicyAuthentication unavailable(std::string detail) {
    return {PolicyAuthenticationKind::Unavailable, into_valid_utf8(std::move(detail))};
  }
  bool operator==(const PolicyAuthentication&) const = default;
};
// "not-required", "provider-managed", "setup-required",
// "reenrollment-required", "locked", "unlocked", "unavailable".
std::string_view policy_authentication_text(PolicyAuthenticationKind kind);

enum class RollbackProtection : std::uint8_t { Supported = 0, BestEffort = 1, Unsupported = 2 };
// "supported", "best-effort", "unsupported".
std::string_view rollback_protection_text(RollbackProtection protection);

// Damaged: the anchor key's file, or the salt of its policy PIN, is there
// but holds damaged content, so the anchor can never sign again; only a new
// anchor helps. Unavailable may pass (the TPM did not answer, a file could
// not be read).
enum class AnchorStatusKind { Present, Absent, Unavailable, Damaged };

// The policy anchor's answer about its TPM key; Unavailable carries the text
// of the StoreError that the failure produced, Damaged what is damaged,
// naming the file.
struct AnchorStatus {
  AnchorStatusKind kind = AnchorStatusKind::Absent;
  std::string message;

  static AnchorStatus present() { return {AnchorStatusKind::Present, {}}; }
  static AnchorStatus absent() { return {AnchorStatusKind::Absent, {}}; }
  static AnchorStatus unavailable(std::string message) {
    return {AnchorStatusKind::Unavailable, into_valid_utf8(std::move(message))};
  }
  static AnchorStatus damaged(std::string message) {
    return {AnchorStatusKind::Damaged, into_valid_utf8(std::move(message))};
  }
  bool operator==(const AnchorStatus&) const = default;
};

}  // namespace vorlind
