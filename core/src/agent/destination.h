#pragma once
// Where a signature may go: the "session-bind@openssh.com" bindings a client
// has proved on its connection, what the data of a sign request is, and the
// check of a key's destination mode against both.
#include <cstddef>
#include <string>
#include <vector>

#include "agent/agent_records.h"
#include "sshwire/wire.h"
#include "store/key_meta.h"

namespace vorlind {

// One verified session binding, in the order the client sent them.
struct SessionBind {
  std::string host_key_fingerprint;  // of the host key (or certificate) as sent
  std::string key_fingerprint;       // of the plain key (the certificate's embedded key)
  Bytes session_id;
  bool forwarded = false;

  bool operator==(const SessionBind&) const = default;
};

inline constexpr std::size_t kMaxSessionBinds = 32;

// SshSig (with its namespace when readable), UserAuth (an SSH user
// authentication request) or Unrecognized. Never fails.
SignDataInfo classify_sign_data(ByteView data);

// True when the key may sign this data on a connection with these bindings.
// Sets the UserAuth destination label when a binding matched.
bool check_destination(const std::vector<SessionBind>& session_binds, const KeyMeta& key, ByteView data,
                       SignDataInfo& info);

// Verifies one session-bind payload (host key, session id, signature,
// is_forwarding) and appends it; false leaves the list unchanged.
bool verify_session_bind(std::vector<SessionBind>& session_binds, ByteView payload);

}  // namespace vorlind
