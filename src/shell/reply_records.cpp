/*
 * Builds the page's key and policy records from the key store's metadata and turns them into JSON
 * objects. key_info_from_meta and policy_key_entry_from_meta copy a KeyMeta's fields and derive
 * the rest: the fingerprint and authorized-keys line from the public blob, the legacy-PIN flag,
 * and the destination mode as text. policy_state_view asks the store its questions and gathers the
 * answers in a PolicyState, which serialize_policy_state writes out. Json is an ordered JSON type,
 * so the order of assignments in each serializer is the order of keys in the reply.
 */
#include "shell/reply_records.h"

#include "shell/name_chars.h"
#include "sshwire/blobs.h"
#include "util/base64.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

// A key that asks for a PIN yet records no PIN KDF; a key without a PIN is never legacy.
bool legacy_pin_kdf(const KeyMeta& meta) { return meta.require_pin && !meta.pin_kdf.has_value(); }

// Every mode other than Strict, whatever it is, shows as "advisory".
std::string destination_mode_of(const KeyMeta& meta) {
  return meta.destination_mode == DestinationMode::Strict ? "strict" : "advisory";
}

// An empty vector gives an empty JSON array, not null.
Json string_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

}  // namespace

// Takes meta by reference and copies every field it keeps, so the caller's KeyMeta stays whole;
// the fingerprint is computed from the public blob on each call.
PolicyKeyEntry policy_key_entry_from_meta(const KeyMeta& meta) {
  PolicyKeyEntry entry;
  entry.name = meta.name;
  entry.algorithm = meta.algorithm;
  entry.fingerprint = ssh_fingerprint(meta.public_blob);
  entry.require_hello = meta.require_hello;
  entry.require_pin = meta.require_pin;
  entry.legacy_pin_kdf = legacy_pin_kdf(meta);
  entry.hosts = meta.hosts;
  entry.destination_mode = destination_mode_of(meta);
  entry.pinned_host_keys = meta.pinned_host_keys;
  return entry;
}

namespace {

Json policy_key_entry_json(const PolicyKeyEntry& entry) {
  Json object = Json::object();
  object["name"] = entry.name;
  object["algorithm"] = entry.algorithm;
  object["fingerprint"] = entry.fingerprint;
  object["require_hello"] = entry.require_hello;
  object["require_pin"] = entry.require_pin;
  object["legacy_pin_kdf"] = entry.legacy_pin_kdf;
  object["hosts"] = string_list(entry.hosts);
  object["destination_mode"] = entry.destination_mode;
  object["pinned_host_keys"] = string_list(entry.pinned_host_keys);
  return object;
}

}  // namespace

std::string key_created_at_text(const UtcTimestamp& created_at) {
  return format_rfc3339(created_at, UtcSuffix::PlusZero);
}

// Works per decoded code point, not per byte: "é" is kept whole, and each rejected code point
// becomes one "-", so "work laptop/2" gives "work-laptop-2".
std::string key_comment_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char32_t c : decode_utf8(name)) {
    if (c == U'-' || c == U'.' || is_alphabetic_or_numeric(c)) {
      append_utf8(out, c);
    } else {
      out.push_back('-');
    }
  }
  return out;
}

// Joins with single spaces; for a key named "a b" the line ends in " a-b@vorlind".
std::string public_key_line(const KeyMeta& meta) {
  return meta.algorithm + " " + base64_encode(meta.public_blob) + " " + key_comment_name(meta.name) + "@vorlind";
}

// The derived fields are filled first because public_key_line reads meta.name and meta.algorithm,
// which the moves below leave in an unspecified state; swapping the two halves would corrupt the
// public key line.
KeyInfo key_info_from_meta(KeyMeta meta) {
  KeyInfo info;
  info.created_at = key_created_at_text(meta.created_at);
  info.require_hello = meta.require_hello;
  info.require_pin = meta.require_pin;
  info.legacy_pin_kdf = legacy_pin_kdf(meta);
  info.fingerprint = ssh_fingerprint(meta.public_blob);
  info.public_key = public_key_line(meta);
  info.destination_mode = destination_mode_of(meta);
  info.id = std::move(meta.id);
  info.name = std::move(meta.name);
  info.algorithm = std::move(meta.algorithm);
  info.hosts = std::move(meta.hosts);
  info.pinned_host_keys = std::move(meta.pinned_host_keys);
  return info;
}

Json serialize_key_info(const KeyInfo& info) {
  Json object = Json::object();
  object["id"] = info.id;
  object["name"] = info.name;
  object["algorithm"] = info.algorithm;
  object["created_at"] = info.created_at;
  object["require_hello"] = info.require_hello;
  object["require_pin"] = info.require_pin;
  object["legacy_pin_kdf"] = info.legacy_pin_kdf;
  object["fingerprint"] = info.fingerprint;
  object["public_key"] = info.public_key;
  object["hosts"] = string_list(info.hosts);
  object["destination_mode"] = info.destination_mode;
  object["pinned_host_keys"] = string_list(info.pinned_host_keys);
  return object;
}

Json policy_status_json(const PolicyStatus& status) {
  Json object = Json::object();
  object["status"] = std::string(policy_status_text(status.kind));
  if (status.has_detail()) object["detail"] = status.detail;
  return object;
}

Json policy_authentication_json(const PolicyAuthentication& authentication) {
  Json object = Json::object();
  object["status"] = std::string(policy_authentication_text(authentication.kind));
  if (authentication.kind == PolicyAuthenticationKind::Unavailable) object["detail"] = authentication.detail;
  return object;
}

void serialize_policy_authentication(Json& object, std::string_view key, const PolicyAuthentication& authentication) {
  object[std::string(key)] = policy_authentication_json(authentication);
}

// Starts from "unsupported", so any value other than Supported or BestEffort falls through to it.
void serialize_rollback_protection(Json& object, std::string_view key, RollbackProtection protection) {
  const char* text = "unsupported";
  if (protection == RollbackProtection::Supported) text = "supported";
  if (protection == RollbackProtection::BestEffort) text = "best-effort";
  object[std::string(key)] = text;
}

// Each call asks the store anew; the keys are those pending migration, converted one by one.
PolicyState policy_state_view(KeyStore& store) {
  PolicyState state;
  state.state = store.policy_status();
  state.rollback_protection = store.rollback_protection();
  state.authentication = store.policy_authentication();
  for (const KeyMeta& meta : store.pending_migration_keys()) state.keys.push_back(policy_key_entry_from_meta(meta));
  state.set_aside = store.set_aside_key_files();
  return state;
}

Json serialize_policy_state(const PolicyState& state) {
  Json object = Json::object();
  object["state"] = policy_status_json(state.state);
  serialize_rollback_protection(object, "rollback_protection", state.rollback_protection);
  serialize_policy_authentication(object, "authentication", state.authentication);
  Json keys = Json::array();
  for (const PolicyKeyEntry& entry : state.keys) keys.push_back(policy_key_entry_json(entry));
  object["keys"] = std::move(keys);
  // {"id", "path"} for a file moved aside; {"id", "error"} for one that
  // could not be moved and stays in place.
  Json set_aside = Json::array();
  // An empty error text picks "path"; every text goes through utf8_lossy, so bytes that are not
  // UTF-8 cannot break the reply.
  for (const SetAsideKeyFile& file : state.set_aside) {
    Json entry = Json::object();
    entry["id"] = utf8_lossy(file.id);
    if (file.error.empty()) {
      entry["path"] = utf8_lossy(file.path);
    } else {
      entry["error"] = utf8_lossy(file.error);
    }
    set_aside.push_back(std::move(entry));
  }
  object["set_aside"] = std::move(set_aside);
  return object;
}

// The error text is moved out unchanged; only a PolicyState reaches the other overload.
Result<Json, std::string> serialize_policy_state(Result<PolicyState, std::string> state) {
  if (!state.ok()) return unexpected(std::move(state.error()));
  return serialize_policy_state(state.value());
}

}  // namespace vorlind::shell
