#pragma once
// The approval gate: at most one approval prompt at a time in the whole
// process, and no new prompt for a key whose last prompt ended less than
// 750 ms ago.
//
// Usage by a session: try_begin_approval(); on a permit, move the permit into
// the blocking task that calls request_approval and finish it there right
// after the call returns. The permit then lives exactly as long as the prompt,
// even when the connection that asked has gone away in the meantime; dropping
// a permit anywhere finishes it, so it can never stay lost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlind {

enum class ApprovalRefusal {
  UnidentifiedClient,  // the client's process id is 0
  Busy,                // another approval is in progress
  Cooldown,            // this key finished an approval less than 750 ms ago
};

// "unidentified-client", "approval-busy" or "approval-cooldown": the result of
// the "sign" activity event.
std::string_view approval_refusal_word(ApprovalRefusal refusal);

class ApprovalGate;

// Proof that the holder may prompt the user. Move-only; released exactly
// once, by finish_approval or by its destructor.
class ApprovalPermit {
 public:
  ApprovalPermit(ApprovalPermit&& other) noexcept;
  ApprovalPermit& operator=(ApprovalPermit&& other) noexcept;
  ApprovalPermit(const ApprovalPermit&) = delete;
  ApprovalPermit& operator=(const ApprovalPermit&) = delete;
  ~ApprovalPermit();

  const std::string& key_id() const { return key_id_; }
  // False once finished or moved from.
  bool held() const { return gate_ != nullptr; }

 private:
  friend class ApprovalGate;
  friend void finish_approval(ApprovalPermit permit);
  ApprovalPermit(ApprovalGate* gate, std::string key_id) : gate_(gate), key_id_(std::move(key_id)) {}
  void release();

  ApprovalGate* gate_;
  std::string key_id_;
};

class ApprovalGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kCooldown{750};

  // The clock is injectable for tests; it must be monotonic.
  explicit ApprovalGate(Clock clock = &std::chrono::steady_clock::now);
  ApprovalGate(const ApprovalGate&) = delete;
  ApprovalGate& operator=(const ApprovalGate&) = delete;

  // key_id: the id of the key the request will sign with (exact bytes);
  // client_pid: the connection's ClientIdentity pid. The gate must outlive
  // every permit it hands out.
  Result<ApprovalPermit, ApprovalRefusal> try_begin_approval(std::string_view key_id, std::uint32_t client_pid);

  // What is left of the key's cooldown (zero when none is running), for a
  // request refused with Cooldown that waits for its end.
  std::chrono::steady_clock::duration cooldown_left(std::string_view key_id);

  // True while a permit is outstanding.
  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  friend class ApprovalPermit;
  void finish(const std::string& key_id);

  Clock clock_;
  std::atomic<bool> busy_{false};
  std::mutex recent_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> recent_approvals_;
};

// The one gate of the agent process (created on first use, never destroyed).
ApprovalGate& process_approval_gate();

// try_begin_approval on the process gate.
Result<ApprovalPermit, ApprovalRefusal> try_begin_approval(std::string_view key_id, std::uint32_t client_pid);

// Records the key's prompt end and frees the gate the permit came from.
void finish_approval(ApprovalPermit permit);

}  // namespace vorlind
