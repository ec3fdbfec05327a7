/*
 * Lets one approval prompt run at a time in the process and keeps prompts for the same key at
 * least kCooldown apart. try_begin_approval sets a busy flag and returns an ApprovalPermit. That
 * permit's release, whether explicit, by move-assignment or by destruction, calls finish exactly
 * once. finish stamps the key's time and clears the flag. cooldown_left tells a refused caller how
 * long to wait before asking again.
 */
#include "agent/approval_gate.h"

#include <utility>

namespace vorlind {

std::string_view approval_refusal_word(ApprovalRefusal refusal) {
  switch (refusal) {
    case ApprovalRefusal::UnidentifiedClient:
      return "unidentified-client";
    case ApprovalRefusal::Busy:
      return "approval-busy";
    case ApprovalRefusal::Cooldown:
      return "approval-cooldown";
  }
  // A value outside the enum falls back to the busy word.
  return "approval-busy";
}

// The moved-from permit keeps a null gate, so its destructor finishes nothing and each gate slot
// is finished once.
ApprovalPermit::ApprovalPermit(ApprovalPermit&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), key_id_(std::move(other.key_id_)) {}

ApprovalPermit& ApprovalPermit::operator=(ApprovalPermit&& other) noexcept {
  if (this != &other) {
    // The permit being overwritten frees its own hold first; otherwise the gate would stay busy.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    key_id_ = std::move(other.key_id_);
  }
  return *this;
}

ApprovalPermit::~ApprovalPermit() { release(); }

void ApprovalPermit::release() {
  if (ApprovalGate* gate = std::exchange(gate_, nullptr)) {
    gate->finish(key_id_);
    key_id_.clear();
  }
}

ApprovalGate::ApprovalGate(Clock clock) : clock_(std::move(clock)) {}

Result<ApprovalPermit, ApprovalRefusal> ApprovalGate::try_begin_approval(std::string_view key_id,
                                                                         std::uint32_t client_pid) {
  // This is checked before the busy flag, so an unidentified client never holds the gate.
  if (client_pid == 0) return unexpected(ApprovalRefusal::UnidentifiedClient);
  std::string id(key_id);

  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; every other concurrent caller
  // gets Busy at once, without waiting.
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return unexpected(ApprovalRefusal::Busy);
  }

  const auto now = clock_();
  std::lock_guard lock(recent_mutex_);
  std::erase_if(recent_approvals_, [&](const auto& entry) {
    // An instant after now (a clock that stepped back) counts as age zero.
    const auto age = entry.second > now ? std::chrono::steady_clock::duration::zero() : now - entry.second;
    return age >= kCooldown;
  });
  if (recent_approvals_.contains(id)) {
    // A cooldown refusal must clear the flag it just set, or no prompt could ever start again.
    busy_.store(false, std::memory_order_release);
    return unexpected(ApprovalRefusal::Cooldown);
  }
  // The flag stays set; the permit now owns it.
  return ApprovalPermit(this, std::move(id));
}

std::chrono::steady_clock::duration ApprovalGate::cooldown_left(std::string_view key_id) {
  const auto now = clock_();
  std::lock_guard lock(recent_mutex_);
  auto entry = recent_approvals_.find(key_id);
  if (entry == recent_approvals_.end()) return std::chrono::steady_clock::duration::zero();
  // For example, a key stamped 200 ms ago returns kCooldown minus 200 ms; an expired or unknown
  // key returns zero.
  const auto age = entry->second > now ? std::chrono::steady_clock::duration::zero() : now - entry->second;
  return age >= kCooldown ? std::chrono::steady_clock::duration::zero()
                          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCooldown) - age;
}

void ApprovalGate::finish(const std::string& key_id) {
  {
    std::lock_guard lock(recent_mutex_);
    // The stamp is taken when the prompt ends, approved or not, so the cooldown counts from the
    // end of the last prompt.
    recent_approvals_.insert_or_assign(key_id, clock_());
  }
  // The stamp is stored before the flag clears, so the next caller already sees this key as
  // recent.
  busy_.store(false, std::memory_order_release);
}

ApprovalGate& process_approval_gate() {
  // Leaked on purpose: permits may still be released while statics are torn down.
  static ApprovalGate* gate = new ApprovalGate();
  return *gate;
}

Result<ApprovalPermit, ApprovalRefusal> try_begin_approval(std::string_view key_id, std::uint32_t client_pid) {
  return process_approval_gate().try_begin_approval(key_id, client_pid);
}

// Taken by value: the permit is released here, and its destructor then finds a null gate.
void finish_approval(ApprovalPermit permit) { permit.release(); }

}  // namespace vorlind
