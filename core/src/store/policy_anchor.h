#pragma once
// The TPM policy key behind the key store: it signs the metadata manifest and
// guards the rollback high-water mark. Called only by the key store.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/policy_types.h"
#include "store/store_error.h"
#include "util/secret_buffer.h"

namespace vorlind {

class PolicyAnchor {
 public:
  virtual ~PolicyAnchor() = default;

  // "windows-tpm" (signed into stored metadata; kept as written).
  virtual std::string backend_name() = 0;
  // Never an error: failures become Unavailable with the error's text; a key
  // file or PIN salt with damaged content, Damaged.
  virtual AnchorStatus key_status() = 0;
  // Creates the anchor key only when absent, stores the policy-PIN salt
  // and caches the digest; without a PIN: PolicyAuthenticationRequired.
  virtual StoreResult<void> create(const std::optional<SecretBuffer>& policy_pin) = 0;
  // true when the anchor's state may have changed and key_status should
  // be asked again.
  virtual StoreResult<bool> repair_unavailable() = 0;
  // SSH public-key blob of the anchor key.
  virtual StoreResult<std::vector<std::uint8_t>> public_key() = 0;
  // SSH signature blob over the payload.
  virtual StoreResult<std::vector<std::uint8_t>> sign_payload(std::span<const std::uint8_t> payload) = 0;
  // How well the high-water mark resists a rollback of the stored files.
  virtual RollbackProtection rollback_protection() = 0;
  // The mark, verified against the anchor key; none when no mark is stored.
  virtual StoreResult<std::optional<std::uint64_t>> read_high_water_mark() = 0;
  // Stores the mark signed by the anchor key (needs the unlocked anchor);
  // a valid higher mark is never lowered.
  virtual StoreResult<void> write_high_water_mark(std::uint64_t epoch) = 0;
  // Caches the policy PIN's digest once the anchor key has signed with it;
  // a refused PIN leaves the anchor locked.
  virtual StoreResult<void> unlock(const SecretBuffer& policy_pin) = 0;
  // Overwrites and forgets the cached policy-PIN digest.
  virtual void lock() = 0;
  // Whether signing with the anchor key needs the policy PIN.
  virtual bool requires_policy_pin() = 0;
  // Set-up required, re-enrollment required, locked, unlocked or unavailable.
  virtual PolicyAuthentication protection_state() = 0;
  // true when the anchor key is absent or no policy-PIN salt is stored;
  // an unavailable anchor gives PolicyInvalid with its message.
  virtual StoreResult<bool> lacks_policy_pin() = 0;
  // Removes an anchor key for which no policy-PIN salt is stored: nothing can
  // ever be signed with it (only an interrupted first set-up leaves one). A
  // key with a stored salt is refused; an absent key counts as removed.
  virtual StoreResult<void> remove_unsalted_key() = 0;
  // Moves the anchor key's file, the policy-PIN salt and the high-water mark
  // aside (never deleted), whatever they hold: the anchor is absent after,
  // and set-up may make a new one. For an anchor that can never sign again
  // (damaged) or never sealed anything.
  virtual StoreResult<void> retire() = 0;
};

// Locks the anchor (forgets any cached policy-PIN digest) when a scope ends,
// on every path, exceptions included. Declared first in an operation, it runs
// after every store lock of that operation has been released.
class AnchorLockAtEnd {
 public:
  explicit AnchorLockAtEnd(PolicyAnchor& anchor) : anchor_(anchor) {}
  ~AnchorLockAtEnd() { anchor_.lock(); }
  AnchorLockAtEnd(const AnchorLockAtEnd&) = delete;
  AnchorLockAtEnd& operator=(const AnchorLockAtEnd&) = delete;

 private:
  PolicyAnchor& anchor_;
};

}  // namespace vorlind
