/*
 * Reads and writes the store's three JSON documents (the signed key list, the older unsigned key
 * list and the enrollment marker) and builds the byte manifest that the policy anchor signs.
 * Readers walk a json_reader tree through RecordReader and small typed helpers. These throw
 * ReadFailure with the offending node's offset, and read_document turns every failure into a
 * described error string. Writers emit members in a fixed order with two-space indent.
 * verify_sealed_metadata rebuilds the manifest from the parsed fields and checks the anchor's
 * ECDSA signature over it, so any change to a signed field or to its encoding breaks every sealed
 * file.
 */
#include "store/sealed_metadata.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "sshwire/verify.h"
#include "store/json_reader.h"
#include "util/base64.h"

namespace vorlind {
namespace {

using json_reader::Node;

// Thrown inside the readers only; every public reader turns it into a value.
struct ReadFailure {
  // Message and byte offset, which json_reader::describe later renders against the document's
  // bytes.
  json_reader::Error error;
};

// Every reader error points at the node that caused it.
[[noreturn]] void fail_at(const Node& node, std::string message) {
  throw ReadFailure{{std::move(message), node.offset}};
}

[[noreturn]] void invalid_type(const Node& node, std::string_view expected) {
  fail_at(node, "invalid type: " + json_reader::describe_found(node) + ", expected " + std::string(expected));
}

// The members of one record object, each known field at most once.
class RecordReader {
 public:
  // Only listed fields are collected. A second occurrence of a listed field fails at the
  // duplicate's value, while unlisted members pass unread even when repeated. The reader keeps
  // pointers into node, so node must outlive it.
  RecordReader(const Node& node, std::string_view record, std::initializer_list<std::string_view> fields)
      : node_(node) {
    if (node.type != Node::Type::Object) invalid_type(node, record);
    for (const auto& [name, value] : node.members) {
      auto known = std::find(fields.begin(), fields.end(), name);
      if (known == fields.end()) continue;  // unknown members are skipped with their values
      for (const auto& [seen_name, _] : found_) {
        if (seen_name == name) fail_at(value, "duplicate field `" + name + "`");
      }
      found_.emplace_back(name, &value);
    }
  }

  // Linear search over the few collected fields. Null means the member was absent, not that its
  // value was JSON null.
  const Node* optional(std::string_view field) const {
    for (const auto& [name, value] : found_) {
      if (name == field) return value;
    }
    return nullptr;
  }

  const Node& required(std::string_view field) const {
    if (const Node* value = optional(field)) return *value;
    // A missing field has no node to point at, so it is reported at the end of the object.
    throw ReadFailure{{"missing field `" + std::string(field) + "`", node_.end_offset}};
  }

 private:
  const Node& node_;
  std::vector<std::pair<std::string, const Node*>> found_;
};

// Accepts only an Unsigned node no greater than max. An Unsigned above max and an Integer node are
// invalid values; any other type is an invalid type. Through read_u8, 255 passes and 256 fails
// with "expected u8".
std::uint64_t read_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  if (node.type == Node::Type::Unsigned) {
    if (node.unsigned_value <= max) return node.unsigned_value;
    fail_at(node, "invalid value: " + json_reader::describe_found(node) + ", expected " + std::string(expected));
  }
  if (node.type == Node::Type::Integer) {
    fail_at(node, "invalid value: " + json_reader::describe_found(node) + ", expected " + std::string(expected));
  }
  invalid_type(node, expected);
}

std::uint8_t read_u8(const Node& node) { return static_cast<std::uint8_t>(read_unsigned(node, 255, "u8")); }

const std::string& read_string(const Node& node) {
  if (node.type != Node::Type::String) invalid_type(node, "a string");
  return node.text;
}

bool read_bool(const Node& node) {
  if (node.type != Node::Type::Boolean) invalid_type(node, "a boolean");
  return node.boolean;
}

std::vector<std::string> read_string_list(const Node& node) {
  if (node.type != Node::Type::Array) invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.elements.size());
  for (const Node& element : node.elements) out.push_back(read_string(element));
  return out;
}

// Only padded base64 is accepted; a decoding failure is reported at the string's node with the
// decoder's message.
std::vector<std::uint8_t> read_base64(const Node& node) {
  auto decoded = base64_decode(read_string(node), Base64Padding::Padded);
  if (!decoded) fail_at(node, decoded.error());
  return std::move(*decoded);
}

template <typename Enum>
Enum read_enum(const Node& node, std::string_view type_name,
               std::initializer_list<std::pair<std::string_view, Enum>> variants) {
  if (node.type != Node::Type::String) invalid_type(node, "enum " + std::string(type_name));
  for (const auto& [text, value] : variants) {
    if (node.text == text) return value;
  }
  // Lists the accepted names for the error, with " or " only before the last one. For
  // DestinationMode this gives "`advisory` or `strict`"; a third variant would give "`a`, `b` or
  // `c`".
  std::string accepted;
  std::size_t i = 0;
  for (const auto& [text, _] : variants) {
    if (i > 0) accepted += (i + 1 == variants.size()) ? " or " : ", ";
    accepted += "`" + std::string(text) + "`";
    ++i;
  }
  fail_at(node, "unknown variant `" + node.text + "`, expected " + accepted);
}

UtcTimestamp read_timestamp(const Node& node) {
  const std::string& text = read_string(node);
  auto parsed = parse_rfc3339(text);
  if (!parsed) {
    fail_at(node, "invalid value: " + json_reader::describe_found(node) +
                      ", expected an RFC 3339 formatted date and time string");
  }
  return *parsed;
}

PinKdfConfig read_pin_kdf(const Node& node) {
  RecordReader record(node, "struct PinKdfConfig", {"version", "salt"});
  PinKdfConfig config;
  config.version = read_u8(record.required("version"));
  // Version and salt size are judged per key when its PIN is derived.
  config.salt = read_base64(record.required("salt"));
  return config;
}

// Six fields are required. If absent, require_pin is false. A pin_kdf that is absent or null is
// not assigned, and absent hosts, destination_mode or pinned_host_keys keep KeyMeta's defaults.
KeyMeta read_key_meta(const Node& node) {
  RecordReader record(node, "struct KeyMeta",
                      {"id", "name", "algorithm", "public_blob", "created_at", "require_hello", "require_pin",
                       "pin_kdf", "hosts", "destination_mode", "pinned_host_keys"});
  KeyMeta key;
  key.id = read_string(record.required("id"));
  key.name = read_string(record.required("name"));
  key.algorithm = read_string(record.required("algorithm"));
  key.public_blob = read_base64(record.required("public_blob"));
  key.created_at = read_timestamp(record.required("created_at"));
  key.require_hello = read_bool(record.required("require_hello"));
  if (const Node* v = record.optional("require_pin")) key.require_pin = read_bool(*v);
  else key.require_pin = false;
  if (const Node* v = record.optional("pin_kdf"); v != nullptr && v->type != Node::Type::Null) {
    key.pin_kdf = read_pin_kdf(*v);
  }
  if (const Node* v = record.optional("hosts")) key.hosts = read_string_list(*v);
  if (const Node* v = record.optional("destination_mode")) {
    key.destination_mode = read_enum<DestinationMode>(
        *v, "DestinationMode", {{"advisory", DestinationMode::Advisory}, {"strict", DestinationMode::Strict}});
  }
  if (const Node* v = record.optional("pinned_host_keys")) key.pinned_host_keys = read_string_list(*v);
  return key;
}

// One bad record fails the whole list; salvage_key_records is the tolerant path.
std::vector<KeyMeta> read_key_list(const Node& node) {
  if (node.type != Node::Type::Array) invalid_type(node, "a sequence");
  std::vector<KeyMeta> keys;
  keys.reserve(node.elements.size());
  for (const Node& element : node.elements) keys.push_back(read_key_meta(element));
  return keys;
}

// Syntax errors from json_reader::parse and ReadFailure thrown by reader both come back as a
// described string, so callers see one kind of error.
template <typename T, typename Reader>
Result<T, std::string> read_document(std::string_view bytes, Reader reader) {
  auto tree = json_reader::parse(bytes);
  if (!tree) return unexpected(json_reader::describe(bytes, tree.error()));
  try {
    return reader(*tree);
  } catch (const ReadFailure& failure) {
    return unexpected(json_reader::describe(bytes, failure.error));
  }
}

// ---- writers ----

using ordered_json = nlohmann::ordered_json;

// Writes every field, including require_pin false and pin_kdf null, in the order the reader lists
// them. ordered_json keeps insertion order, so the same key always serializes alike.
ordered_json key_meta_json(const KeyMeta& key) {
  ordered_json out;
  out["id"] = key.id;
  out["name"] = key.name;
  out["algorithm"] = key.algorithm;
  out["public_blob"] = base64_encode(key.public_blob);
  out["created_at"] = format_rfc3339(key.created_at);
  out["require_hello"] = key.require_hello;
  out["require_pin"] = key.require_pin;
  if (key.pin_kdf) {
    ordered_json kdf;
    kdf["version"] = key.pin_kdf->version;
    kdf["salt"] = base64_encode(key.pin_kdf->salt);
    out["pin_kdf"] = std::move(kdf);
  } else {
    out["pin_kdf"] = nullptr;
  }
  out["hosts"] = key.hosts;
  out["destination_mode"] = destination_mode_text(key.destination_mode);
  out["pinned_host_keys"] = key.pinned_host_keys;
  return out;
}

template <typename Json>
Result<std::string, std::string> dump_pretty(const Json& value) {
  try {
    // Two-space indent, non-ASCII written as UTF-8, no final line feed.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& ex) {
    return unexpected(std::string(ex.what()));
  }
}

// ---- manifest ----

// The manifest's domain tag: 26 ASCII characters and a zero byte. Never change it:
// every sealed file's signature depends on it.
constexpr std::string_view kManifestDomainTag{"vorlind-policy-manifest-v1\0", 27};
static_assert(kManifestDomainTag.size() == 27);

// Big-endian: 5 becomes 00 00 00 05.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A big-endian u32 length, then the bytes: "ab" becomes 00 00 00 02 61 62.
void put_string(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(std::vector<std::uint8_t>& out, std::string_view text) {
  put_string(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Unsigned byte order, shorter prefix first: std::string's compare on char
// is signed on this platform, so compare as unsigned bytes explicitly.
bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The list is taken by value, sorted by byte order and cleared of repeats before the count is
// written. {"b", "a", "b"} encodes as count 2, then "a" and "b", so order and duplicates in the
// file never change the signature.
void put_string_set(std::vector<std::uint8_t>& out, std::vector<std::string> list) {
  std::sort(list.begin(), list.end(), byte_less);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& item : list) put_string(out, item);
}

}  // namespace

// Any value other than Confirmed reads as pending.
std::string_view policy_migration_text(PolicyMigration migration) {
  return migration == PolicyMigration::Confirmed ? "confirmed" : "pending";
}

// Member order in the file does not matter. Format and backend are only read here;
// verify_sealed_metadata compares them.
Result<SealedMetadata, std::string> parse_sealed_metadata(std::string_view bytes) {
  return read_document<SealedMetadata>(bytes, [](const Node& node) {
    RecordReader record(node, "struct SealedMetadata",
                        {"format", "sign_format", "backend", "anchor_sha256", "migration", "epoch", "keys",
                         "signature"});
    SealedMetadata metadata;
    metadata.format = read_u8(record.required("format"));
    metadata.sign_format = read_u8(record.required("sign_format"));
    metadata.backend = read_string(record.required("backend"));
    metadata.anchor_sha256 = read_string(record.required("anchor_sha256"));
    metadata.migration = read_enum<PolicyMigration>(
        record.required("migration"), "PolicyMigration",
        {{"pending", PolicyMigration::Pending}, {"confirmed", PolicyMigration::Confirmed}});
    // The whole u64 range is accepted.
    metadata.epoch = read_unsigned(record.required("epoch"), UINT64_MAX, "u64");
    const Node& keys = record.required("keys");
    if (keys.type != Node::Type::Array) invalid_type(keys, "a sequence");
    metadata.keys = read_key_list(keys);
    // The signature stays as text until verify_sealed_metadata decodes it.
    metadata.signature = read_string(record.required("signature"));
    return metadata;
  });
}

// The unsigned format is a bare top-level array of key records.
Result<std::vector<KeyMeta>, std::string> parse_legacy_metadata(std::string_view bytes) {
  return read_document<std::vector<KeyMeta>>(bytes, [](const Node& node) { return read_key_list(node); });
}

Result<EnrollmentMarker, std::string> parse_enrollment_marker(std::string_view bytes) {
  return read_document<EnrollmentMarker>(bytes, [](const Node& node) {
    RecordReader record(node, "struct EnrollmentMarker", {"anchor_sha256", "backend", "format"});
    EnrollmentMarker marker;
    marker.anchor_sha256 = read_string(record.required("anchor_sha256"));
    marker.backend = read_string(record.required("backend"));
    marker.format = read_u8(record.required("format"));
    return marker;
  });
}

std::vector<KeyMeta> salvage_key_records(std::string_view bytes) {
  // Try each "{" as the start of a record. A record nests two levels (its
  // object, then "pin_kdf" or a list) and holds a few dozen values, so small
  // limits suffice; they keep the scan linear (a start reads on only while
  // the text stays within that depth of it) and its memory small.
  constexpr std::size_t kRecordNesting = 4;
  constexpr std::size_t kRecordValues = 16 * 1024;
  std::vector<KeyMeta> records;
  std::size_t at = 0;
  while ((at = bytes.find('{', at)) != std::string_view::npos) {
    // Parses only the value that starts at this brace, within the nesting and value limits, and
    // ignores whatever follows it.
    auto node = json_reader::parse_leading_value(bytes.substr(at), kRecordNesting, kRecordValues);
    if (node) {
      try {
        records.push_back(read_key_meta(*node));
        // A record that reads lets the scan resume right after its closing brace, since end_offset
        // is relative to at. For "[{…}" the scan starts at 1 and jumps past that record. The max
        // keeps the scan moving even on a zero offset.
        at += std::max<std::size_t>(node->end_offset, 1);
        continue;
      } catch (const ReadFailure&) {
        // Not a key record (the whole document, a "pin_kdf" object...):
        // records may still start inside it.
      }
    }
    // A failed parse or a non-record advances one byte, so records nested inside it are still
    // found.
    ++at;
  }
  return records;
}

// Members come out in the order the reader lists them. The signature is written as given, so it
// must already cover exactly these fields.
Result<std::string, std::string> serialize_sealed_metadata(const SealedMetadata& metadata) {
  ordered_json out;
  out["format"] = metadata.format;
  out["sign_format"] = metadata.sign_format;
  out["backend"] = metadata.backend;
  out["anchor_sha256"] = metadata.anchor_sha256;
  out["migration"] = policy_migration_text(metadata.migration);
  out["epoch"] = metadata.epoch;
  out["keys"] = ordered_json::array();
  for (const auto& key : metadata.keys) out["keys"].push_back(key_meta_json(key));
  out["signature"] = metadata.signature;
  return dump_pretty(out);
}

Result<std::string, std::string> serialize_legacy_metadata(const std::vector<KeyMeta>& keys) {
  ordered_json out = ordered_json::array();
  for (const auto& key : keys) out.push_back(key_meta_json(key));
  return dump_pretty(out);
}

Result<std::string, std::string> serialize_enrollment_marker(const EnrollmentMarker& marker) {
  // A generic object: members come out sorted by key.
  nlohmann::json out;
  out["anchor_sha256"] = marker.anchor_sha256;
  out["backend"] = marker.backend;
  out["format"] = marker.format;
  return dump_pretty(out);
}

// SHA-256 of the public key blob as unpadded base64, so 32 bytes give 43 characters.
// verify_sealed_metadata compares this form with anchor_sha256.
std::string anchor_digest(std::span<const std::uint8_t> public_key_blob) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(public_key_blob.data(), public_key_blob.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return base64_encode(digest, Base64Padding::Unpadded);
}

std::vector<std::uint8_t> manifest_payload(std::string_view backend, std::string_view anchor_sha256,
                                           PolicyMigration migration, std::uint64_t epoch,
                                           const std::vector<KeyMeta>& keys) {
  // Keys are signed in byte order of id, and stable_sort keeps file order among equal ids.
  // Reordering keys with distinct ids in the file therefore leaves the payload unchanged.
  std::vector<const KeyMeta*> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(&key);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KeyMeta* a, const KeyMeta* b) { return byte_less(a->id, b->id); });

  std::vector<std::uint8_t> out;
  put_string(out, kManifestDomainTag);
  // These two bytes come from the constants, not the document; verify_sealed_metadata first checks
  // that the document's values match them.
  out.push_back(kSealedMetadataFormat);
  out.push_back(kManifestSignFormat);
  put_string(out, backend);
  put_string(out, anchor_sha256);
  // The enumerator's underlying integer is written, so reordering PolicyMigration would change
  // every signature.
  out.push_back(static_cast<std::uint8_t>(migration));
  // The epoch is a length-prefixed 8-byte string, not a bare u64: epoch 1 becomes 00 00 00 08,
  // seven zero bytes, then 01.
  std::vector<std::uint8_t> epoch_bytes;
  put_u64(epoch_bytes, epoch);
  put_string(out, epoch_bytes);
  put_u32(out, static_cast<std::uint32_t>(sorted.size()));
  for (const KeyMeta* key : sorted) {
    put_string(out, key->id);
    put_string(out, key->name);
    put_string(out, key->algorithm);
    put_string(out, key->public_blob);
    // Seconds are likewise an 8-byte string, with a negative count in two's complement; nanos
    // follow as a bare u32.
    std::vector<std::uint8_t> seconds;
    put_u64(seconds, static_cast<std::uint64_t>(key->created_at.seconds));
    put_string(out, seconds);
    put_u32(out, key->created_at.nanos);
    out.push_back(key->require_hello ? 1 : 0);
    out.push_back(key->require_pin ? 1 : 0);
    // A presence byte comes first, then version and salt only when present, so a key with pin_kdf
    // never encodes like one without.
    if (key->pin_kdf) {
      out.push_back(1);
      out.push_back(key->pin_kdf->version);
      put_string(out, key->pin_kdf->salt);
    } else {
      out.push_back(0);
    }
    put_string_set(out, key->hosts);
    // Only Strict is 1; every other mode is 0.
    out.push_back(key->destination_mode == DestinationMode::Strict ? 1 : 0);
    put_string_set(out, key->pinned_host_keys);
  }
  return out;
}

// Checks the cheap fields first: format, sign format and backend against the anchor, then the
// signature's base64, then the anchor's public key, whose own error is returned unchanged, then
// its digest. Only then does it check the ECDSA signature over the rebuilt payload. Each mismatch
// is a policy_invalid error with a fixed message.
StoreResult<void> verify_sealed_metadata(PolicyAnchor& anchor, const SealedMetadata& metadata) {
  if (metadata.format != kSealedMetadataFormat || metadata.sign_format != kManifestSignFormat ||
      metadata.backend != anchor.backend_name()) {
    return unexpected(StoreError::policy_invalid("metadata format or backend mismatch"));
  }
  auto signature = base64_decode(metadata.signature, Base64Padding::Padded);
  if (!signature) return unexpected(StoreError::policy_invalid("metadata signature is not valid base64"));
  auto public_key = anchor.public_key();
  if (!public_key) return unexpected(std::move(public_key).error());
  if (anchor_digest(*public_key) != metadata.anchor_sha256) {
    return unexpected(StoreError::policy_invalid("policy anchor digest mismatch"));
  }
  const auto payload =
      manifest_payload(metadata.backend, metadata.anchor_sha256, metadata.migration, metadata.epoch, metadata.keys);
  if (!verify_ecdsa_signature(*public_key, payload, *signature)) {
    return unexpected(StoreError::policy_invalid("metadata signature verification failed"));
  }
  return {};
}

}  // namespace vorlind
