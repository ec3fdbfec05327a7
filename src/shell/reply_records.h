#pragma once
// The page's records of a key and of the key policy, built fresh for every
// reply from what the key store reports, and their JSON forms (keys in the
// order the page expects).
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_app.h"
#include "store/key_meta.h"
#include "store/key_store.h"
#include "store/policy_types.h"
#include "util/result.h"

namespace vorlind::shell {

struct KeyInfo {
  std::string id;
  std::string name;
  std::string algorithm;
  std::string created_at;  // RFC 3339 with "+00:00"
  bool require_hello = false;
  bool require_pin = false;
  bool legacy_pin_kdf = false;
  std::string fingerprint;
  std::string public_key;  // an authorized-keys line
  std::vector<std::string> hosts;
  std::string destination_mode;  // "strict" or "advisory"
  std::vector<std::string> pinned_host_keys;
};

// One key that waits to be trusted during a policy migration.
struct PolicyKeyEntry {
  std::string name;
  std::string algorithm;
  std::string fingerprint;
  bool require_hello = false;
  bool require_pin = false;
  bool legacy_pin_kdf = false;
  std::vector<std::string> hosts;
  std::string destination_mode;
  std::vector<std::string> pinned_host_keys;
};

struct PolicyState {
  PolicyStatus state;
  RollbackProtection rollback_protection = RollbackProtection::Unsupported;
  PolicyAuthentication authentication;
  std::vector<PolicyKeyEntry> keys;
  // Key files that loading moved aside (or could not), named in the window.
  std::vector<SetAsideKeyFile> set_aside;
};

KeyInfo key_info_from_meta(KeyMeta meta);
PolicyKeyEntry policy_key_entry_from_meta(const KeyMeta& meta);
Json serialize_key_info(const KeyInfo& info);

// The store questions, in order: status, rollback protection,
// authentication, pending migration keys, key files set aside.
PolicyState policy_state_view(KeyStore& store);
Json serialize_policy_state(const PolicyState& state);
// A command's reply from a PolicyState, or its error text unchanged.
Result<Json, std::string> serialize_policy_state(Result<PolicyState, std::string> state);

// {"status": ...} with "detail" second for unavailable and quarantined.
Json policy_status_json(const PolicyStatus& status);
// The same shape; "detail" only for unavailable.
Json policy_authentication_json(const PolicyAuthentication& authentication);
// One member of `object` under `key`.
void serialize_policy_authentication(Json& object, std::string_view key, const PolicyAuthentication& authentication);
// "supported", "best-effort"; any other value "unsupported".
void serialize_rollback_protection(Json& object, std::string_view key, RollbackProtection protection);

// created_at as the page shows it: RFC 3339, 3/6/9 fraction digits when not
// zero, second 60 inside a leap second, "+00:00".
std::string key_created_at_text(const UtcTimestamp& created_at);

// The public-key line: algorithm, padded base64 of the blob, then the name
// with every character that is not alphabetic, numeric, "-" or "." replaced
// by "-", and "@vorlind".
std::string public_key_line(const KeyMeta& meta);
std::string key_comment_name(std::string_view name);

}  // namespace vorlind::shell
