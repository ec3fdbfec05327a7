// TpmKeyStore key operations: listing, lookup, create, delete, sign, and the
// constant answers about protection.
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "store/sealing.h"
#include "store/secret_rules.h"
#include "store/tpm_key_store.h"
#include "tpm/cng_keys.h"
#include "tpm/user_key_flows.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {
namespace {

constexpr std::size_t kMaxHostPatternBytes = 253;

bool is_host_pattern_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '?' ||
         c == '.' || c == '-' || c == '_';
}

}  // namespace

void TpmKeyStore::report_failure_after_listing(const std::string& done, const StoreError& error) {
  const std::string line = done + " in " + utf8_lossy(metadata_path().string()) + ", but " +
                           format_store_error(error) + "; the policy status shows it\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Marks a create or delete of this process under way while it lives.
class TpmKeyStore::KeyFileChange {
 public:
  explicit KeyFileChange(TpmKeyStore& store) : store_(store) {
    std::lock_guard lock(store_.key_files_mutex_);
    ++store_.key_file_changes_;
  }
  ~KeyFileChange() {
    std::lock_guard lock(store_.key_files_mutex_);
    --store_.key_file_changes_;
  }
  KeyFileChange(const KeyFileChange&) = delete;
  KeyFileChange& operator=(const KeyFileChange&) = delete;

 private:
  TpmKeyStore& store_;
};

platform::KeyStorageLayer& TpmKeyStore::key_storage() const {
  return key_storage_ != nullptr ? *key_storage_ : platform::system_key_storage();
}

std::vector<std::string> normalize_host_patterns(const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  for (const std::string& entry : hosts) {
    std::string_view trimmed = trim_unicode_whitespace(entry);
    if (trimmed.empty() || trimmed.size() > kMaxHostPatternBytes || trimmed == "*") continue;
    if (!std::all_of(trimmed.begin(), trimmed.end(), is_host_pattern_char)) continue;
    if (std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

namespace {

// "[host]:port" or "host:port": the host and the port, when `typed` is one.
std::optional<std::pair<std::string_view, std::string_view>> host_with_port(std::string_view typed) {
  std::string_view host;
  std::string_view port;
  if (typed.starts_with('[')) {
    const std::size_t close = typed.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = typed.substr(1, close - 1);
    port = typed.substr(close + 2);
  } else {
    const std::size_t colon = typed.find(':');
    if (colon == std::string_view::npos || typed.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = typed.substr(0, colon);
    port = typed.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::make_pair(host, port);
}

}  // namespace

Result<void, std::string> check_typed_hosts(const std::vector<std::string>& hosts, bool strict) {
  for (const std::string& entry : hosts) {
    const std::string_view typed = trim_unicode_whitespace(entry);
    if (typed.empty()) continue;
    const std::string quoted = "\"" + utf8_lossy(typed) + "\"";
    if (auto ported = host_with_port(typed)) {
      return unexpected("host " + quoted + " names a server on port " + std::string(ported->second) +
                        ", and a key can only name a host without a port: " + std::string(kOtherPortAdvice));
    }
    if (typed.size() > kMaxHostPatternBytes) {
      return unexpected("host \"" + utf8_lossy(typed.substr(0, 32)) + "…\" is " + std::to_string(typed.size()) +
                        " bytes long; a host name has at most " + std::to_string(kMaxHostPatternBytes));
    }
    if (!std::all_of(typed.begin(), typed.end(), is_host_pattern_char)) {
      return unexpected("host " + quoted +
                        " cannot be used: a host holds only ASCII letters, digits and the characters * ? . - _");
    }
    if (typed == "*" && strict) {
      return unexpected(std::string(
          "host \"*\" matches every server, and a strict key signs only for the servers it names: name them"));
    }
  }
  return {};
}

StoreResult<std::vector<KeyMeta>> TpmKeyStore::list_keys() {
  std::vector<KeyMeta> keys = sorted_keys();
  // Presence is fixed at creation: every key is reported as requiring it.
  for (KeyMeta& key : keys) key.require_hello = true;
  return keys;
}

StoreResult<std::vector<KeyMeta>> TpmKeyStore::list_signing_keys() {
  std::vector<KeyMeta> keys = std::move(list_keys()).value();
  std::erase_if(keys, [](const KeyMeta& key) { return !key.require_pin; });
  return keys;
}

StoreResult<std::optional<KeyMeta>> TpmKeyStore::find_signing_key(std::span<const std::uint8_t> public_blob) {
  std::vector<KeyMeta> keys = std::move(list_signing_keys()).value();
  for (KeyMeta& key : keys) {
    if (std::equal(key.public_blob.begin(), key.public_blob.end(), public_blob.begin(), public_blob.end())) {
      return std::optional<KeyMeta>(std::move(key));
    }
  }
  return std::optional<KeyMeta>();
}

StoreResult<KeyMeta> TpmKeyStore::create_key(std::string_view name, const CreateKeyRequest& request) {
  AnchorLockAtEnd lock_anchor(anchor());

  auto trimmed = check_key_name(name);
  if (!trimmed) return unexpected(std::move(trimmed).error());
  for (const KeyMeta& key : sorted_keys()) {
    if (key.name == *trimmed) return unexpected(StoreError::duplicate(*trimmed));
  }
  if (!request.require_pin) {
    return unexpected(StoreError::other(
        "Windows keys require a TPM signing PIN; Windows Hello alone does not protect direct provider access"));
  }
  platform::KeyStorageLayer& layer = key_storage();
  PinKdfConfig kdf;
  kdf.version = kPinKdfVersion;
  if (auto drawn = fill_os_random(layer, kdf.salt); !drawn) return unexpected(std::move(drawn).error());

  if (auto checked = check_secret_length(request.pin, kKeyPinRule); !checked) {
    return unexpected(std::move(checked).error());
  }
  // Our own copy, wiped when the operation ends on any path.
  const SecretBuffer pin = request.pin ? *request.pin : SecretBuffer();

  switch (request.algorithm) {
    case KeyAlgorithm::EcdsaP256:
    case KeyAlgorithm::Unspecified:
      break;
    case KeyAlgorithm::Ed25519:
      return unexpected(StoreError::other("TPM does not support Ed25519"));
    default:
      return unexpected(StoreError::other("RSA is no longer offered; create an ECDSA P-256 key instead"));
  }

  std::optional<KeyMeta> recorded;
  // A failed record keeps the TPM key once written metadata lists it, so the
  // next load, which adopts that file, never lists a key that is gone.
  auto record = [&](const std::string& id, const Bytes& public_blob) -> RecordedNewKey {
    KeyMeta meta;
    meta.id = id;
    meta.name = *trimmed;
    meta.algorithm = "ecdsa-sha2-nistp256";
    meta.public_blob = public_blob;
    meta.created_at = UtcTimestamp::now();
    meta.require_hello = true;
    meta.require_pin = true;
    meta.pin_kdf = kdf;
    meta.hosts = normalize_host_patterns(request.hosts);
    meta.destination_mode = request.strict_destination ? DestinationMode::Strict : DestinationMode::Advisory;
    meta.pinned_host_keys = request.pinned_host_keys;
    bool listed = false;
    if (auto inserted = insert_key(meta, &listed); !inserted) {
      if (!listed) return RecordedNewKey(std::move(inserted));
      // The new keys.json lists the key: the create has happened (the next
      // load adopts that file, and the key signs). What failed after it,
      // the high-water mark, shows in the policy status.
      report_failure_after_listing("key " + meta.id + " (" + meta.name + ") was created", inserted.error());
    }
    recorded = std::move(meta);
    return StoreResult<void>();
  };
  // Creates, finalizes and exports the TPM key, then records it; a failed
  // record deletes the new TPM key again.
  KeyFileChange under_way(*this);
  auto created = create_user_tpm_key(layer, pin.view(), kdf, record);
  if (!created) return unexpected(std::move(created).error());
  return std::move(*recorded);
}

StoreResult<void> TpmKeyStore::insert_key(KeyMeta meta, bool* metadata_written) {
  AnchorLockAtEnd lock_anchor(anchor());
  bool written = false;
  if (metadata_written != nullptr) *metadata_written = false;
  {
    auto held = lock_keys();
    // Read under the key-map lock: a status published with a new map is
    // never paired with the old one.
    PolicyStatus status = held.status();
    switch (status.kind) {
      case PolicyStatusKind::Verified:
        break;
      case PolicyStatusKind::MigrationRequired:
        return unexpected(StoreError::policy_migration_required());
      case PolicyStatusKind::Unavailable:
      case PolicyStatusKind::Quarantined:
        return unexpected(StoreError::policy_invalid(std::move(status.detail)));
    }
    KeyMap& map = held.map();
    std::optional<KeyMeta> kept_aside;
    const std::string id = meta.id;
    if (auto it = map.find(id); it != map.end()) kept_aside = it->second;
    map.insert_or_assign(id, std::move(meta));
    if (auto sealed = seal_and_save(*this, held.sorted_all(), PolicyMigration::Confirmed, &held, &written); !sealed) {
      if (written) {
        if (metadata_written != nullptr) *metadata_written = true;
      } else if (kept_aside) {
        map.insert_or_assign(id, std::move(*kept_aside));
      } else {
        map.erase(id);
      }
      return sealed;
    }
  }
  return {};
}

StoreResult<void> TpmKeyStore::delete_key(std::string_view id) {
  AnchorLockAtEnd lock_anchor(anchor());
  if (!get_key(id)) return unexpected(StoreError::not_found());
  KeyFileChange under_way(*this);
  {
    auto held = lock_keys();
    KeyMap& map = held.map();
    auto it = map.find(id);
    if (!held.status().is_verified() || it == map.end()) return unexpected(StoreError::not_found());
    auto node = map.extract(it);
    bool written = false;
    if (auto sealed = seal_and_save(*this, held.sorted_all(), PolicyMigration::Confirmed, &held, &written); !sealed) {
      // Before the new keys.json is in place nothing happened: the key stays
      // listed, and signs, and the failure is the answer.
      if (!written) {
        map.insert(std::move(node));
        return sealed;
      }
      // Once it is in place, the delete has happened (the next load adopts
      // that file). What failed after it, the high-water mark, has already
      // set the policy status, which is where it shows.
      report_failure_after_listing("key " + std::string(id) + " was deleted", sealed.error());
    }
  }
  anchor().lock();
  // A record whose id is no user-key name (older or foreign metadata) names
  // nothing the TPM layer would ever open: removing the record is all.
  if (!platform::is_user_key_name(id)) return {};
  // The metadata no longer lists the key; now the TPM key itself. A key the
  // provider no longer holds counts as deleted. One that cannot be deleted
  // now is listed nowhere, so it can never sign, and the next load sets it
  // aside: the delete still answers success.
  auto deleted = delete_user_tpm_key(key_storage(), id);
  if (!deleted && deleted.error().kind() != StoreErrorKind::NotFound) {
    const std::string line = "key " + std::string(id) + " was deleted from " +
                             utf8_lossy(metadata_path().string()) + ", but removing its TPM key failed: " +
                             format_store_error(deleted.error()) + "; the next start sets it aside\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  return {};
}

void TpmKeyStore::set_aside_unlisted_key_files() {
  // Held through the scan, so no create or delete of ours starts meanwhile.
  std::lock_guard key_files(key_files_mutex_);
  if (key_file_changes_ > 0) return;
  platform::KeyStorageLayer& layer = key_storage();
  auto provider = open_provider(layer);
  if (!provider) return;
  auto names = enumerate_tpm_keys(*provider);  // user keys only, never the policy key
  if (!names) return;
  std::vector<std::string> unlisted;
  {
    auto held = lock_keys();
    if (!held.status().is_verified()) return;
    for (std::string& name : *names) {
      if (!held.map().contains(name)) unlisted.push_back(std::move(name));
    }
  }
  // Moved, never deleted: a restored older key list must not cost the key
  // made after it, whose file is then all that is left of it.
  for (const std::string& name : unlisted) {
    auto moved = layer.set_aside_key(*provider->handle, name);
    std::string line = "TPM key " + name + " is listed by no record of " + utf8_lossy(metadata_path().string());
    SetAsideKeyFile outcome;
    outcome.id = name;
    if (moved) {
      outcome.path = utf8_lossy(*moved);
      line += "; it was set aside as " + outcome.path + " (SECURITY-MIGRATION.md says how to return it)\n";
    } else {
      outcome.error = platform_error_text(moved.error());
      line += ", and setting it aside failed: " + outcome.error + "; it stays in place\n";
    }
    std::fputs(line.c_str(), stderr);
    // Kept for the window too: standard error is seen by few users.
    std::lock_guard kept(set_aside_mutex_);
    auto known = std::find_if(set_aside_.begin(), set_aside_.end(),
                              [&](const SetAsideKeyFile& entry) { return entry.id == name; });
    if (known != set_aside_.end()) {
      *known = std::move(outcome);
    } else {
      set_aside_.push_back(std::move(outcome));
    }
  }
  std::fflush(stderr);
}

std::vector<SetAsideKeyFile> TpmKeyStore::set_aside_key_files() {
  std::lock_guard kept(set_aside_mutex_);
  return set_aside_;
}

StoreResult<void> TpmKeyStore::set_require_hello(std::string_view, bool) {
  AnchorLockAtEnd lock_anchor(anchor());
  return unexpected(StoreError::other("protection is fixed at creation on Windows; make a new key"));
}

StoreResult<void> TpmKeyStore::refuse_while_locked_out() { return refuse_in_lockout(key_storage()); }

StoreResult<std::vector<std::uint8_t>> TpmKeyStore::sign(std::string_view id, std::span<const std::uint8_t> data,
                                                         const std::optional<SecretBuffer>& pin,
                                                         std::uint32_t flags) {
  // No store lock is held past get_key: the TPM may take its time.
  auto key = get_key(id);
  if (!key) return unexpected(StoreError::not_found());
  if (!key->require_pin) {
    return unexpected(StoreError::other(
        "this Windows key has no TPM signing PIN; replace it and revoke its public key on every server"));
  }
  platform::KeyStorageLayer& layer = key_storage();
  if (!pin) {
    // A missing TPM key still reports NotFound before the PIN is asked for.
    // Stored ids reach the provider only as user-key names (never the policy key).
    if (!platform::is_user_key_name(id)) return unexpected(StoreError::other("invalid user key id"));
    auto provider = open_provider(layer);
    if (!provider) return unexpected(std::move(provider).error());
    auto opened = open_cng_key(*provider, id, kUserKeyOpenFlags);
    if (!opened) return unexpected(std::move(opened).error());
    return unexpected(StoreError::other("PIN required"));
  }
  return sign_with_user_key(layer, id, data, pin->view(), key->pin_kdf, flags);
}

std::vector<KeyAlgorithm> TpmKeyStore::supported_algorithms() { return {KeyAlgorithm::EcdsaP256}; }

bool TpmKeyStore::pin_supported() { return true; }

bool TpmKeyStore::presence_fixed_at_creation() { return true; }

}  // namespace vorlind
