#pragma once
// What the agent and the desktop shell exchange: the identified client, one
// sign request's data, an activity event, the pipe server's status and the
// user's answer to an approval prompt. All texts are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/secret_buffer.h"

namespace vorlind {

// Who is at the other end of one agent connection. Built once per connection
// after the same-user check, then only read.
struct ClientIdentity {
  std::optional<std::string> executable;  // image path of the client process
  std::optional<std::string> requester;   // nearest ancestor with a display name
  std::uint32_t pid = 0;                  // as the socket reports it

  bool operator==(const ClientIdentity&) const = default;
};

// One agent event handed to AgentHooks::record_activity; the shell adds the
// time stamp and stores it as an ActivityEntry.
struct ActivityEvent {
  std::string kind;  // "list", "sign" or "connection"
  std::optional<std::string> key_id;
  std::optional<std::string> key_name;
  std::string client;  // display name; "unidentified connection peer" for a refused connection
  std::optional<std::string> client_path;
  std::optional<std::uint32_t> client_pid;  // absent when the pid is 0
  std::optional<std::string> client_executable;
  std::string result;  // outcome word, or "error: " + text

  bool operator==(const ActivityEvent&) const = default;
};

// Result words of activity events.
namespace activity_result {
inline constexpr const char* kOk = "ok";
inline constexpr const char* kRequested = "requested";
inline constexpr const char* kDenied = "denied";
inline constexpr const char* kUnknownKey = "unknown-key";
inline constexpr const char* kUnverifiedDestination = "unverified-destination";
inline constexpr const char* kUnidentifiedClient = "unidentified-client";
inline constexpr const char* kApprovalBusy = "approval-busy";
inline constexpr const char* kApprovalCooldown = "approval-cooldown";
inline constexpr const char* kRejectedClientIdentity = "rejected-client-identity";
}  // namespace activity_result

// The client-identity policy of a running agent; its mode is always
// "not-applicable" here.
struct ClientIdentityPolicy {
  std::string mode = "not-applicable";
  bool operator==(const ClientIdentityPolicy&) const = default;
};

// State of the agent's socket server.
struct AgentStatus {
  struct Running {
    std::string pipe;  // the socket path being served
    ClientIdentityPolicy client_identity_policy;
    bool operator==(const Running&) const = default;
  };
  struct PipeBusy {
    std::string pipe;  // owned by another server; the agent retries
    bool operator==(const PipeBusy&) const = default;
  };
  struct Error {
    std::string detail;  // the platform error's text
    bool operator==(const Error&) const = default;
  };

  std::variant<Running, PipeBusy, Error> state;

  static AgentStatus running(std::string pipe) { return {Running{std::move(pipe), {}}}; }
  static AgentStatus pipe_busy(std::string pipe) { return {PipeBusy{std::move(pipe)}}; }
  static AgentStatus error(std::string detail) { return {Error{std::move(detail)}}; }

  bool operator==(const AgentStatus&) const = default;
};

// What the data of a sign request is.
struct SignDataInfo {
  struct UserAuth {
    std::string user;
    std::string service;
    std::string method;
    std::string session;  // 12 lowercase hex digits: first 6 bytes of SHA-256(session id)
    // "SHA256:..." of the verified host key, + " (forwarded)" for a forwarded
    // binding; absent until a binding matched.
    std::optional<std::string> destination;
    bool operator==(const UserAuth&) const = default;
  };
  struct SshSig {
    std::optional<std::string> sig_namespace;  // as far as it could be read
    bool operator==(const SshSig&) const = default;
  };
  struct Unrecognized {
    bool operator==(const Unrecognized&) const = default;
  };

  std::variant<UserAuth, SshSig, Unrecognized> kind;

  bool operator==(const SignDataInfo&) const = default;
};

// The user's answer to request_approval.
struct ApprovalOutcome {
  struct Approved {
    std::optional<SecretBuffer> pin;  // absent when the key needs no PIN
  };
  struct Denied {};

  std::variant<Approved, Denied> answer;

  static ApprovalOutcome approved(std::optional<SecretBuffer> pin = std::nullopt) {
    return {Approved{std::move(pin)}};
  }
  static ApprovalOutcome denied() { return {Denied{}}; }

  bool is_approved() const { return std::holds_alternative<Approved>(answer); }
  // The PIN of an approval that carries one, else null.
  SecretBuffer* pin() {
    auto* approved = std::get_if<Approved>(&answer);
    return approved && approved->pin ? &*approved->pin : nullptr;
  }
};

// Builds the event of a list or sign request for an identified client
// (a refused connection's event is built without it).
ActivityEvent new_activity_event(std::string kind, const ClientIdentity& client, std::string result,
                                 std::optional<std::string> key_id, std::optional<std::string> key_name);

// One line that tells the user what a sign request is for.
std::string describe_sign_request(const SignDataInfo& request);

}  // namespace vorlind
