#include "tpm/policy_anchor.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "sshwire/verify.h"
#include "store/data_directory.h"
#include "store/policy_loading.h"
#include "store/secret_rules.h"
#include "util/app_identity.h"

namespace vorlind {
namespace {

constexpr std::string_view kPolicyKeyName = "vorlind-policy-v3";
constexpr std::uint32_t kAnchorOpenFlags = 0;  // the policy key is never opened silently

constexpr std::string_view kSaltComment = "Vorlind policy PIN salt";
constexpr std::string_view kEpochComment = "Vorlind policy high-water mark";
constexpr std::uint8_t kWatermarkMagic[4] = {'V', 'L', 'W', 'M'};

// Fixed domain strings, each followed by one zero byte. Never change them:
// the anchor's authorization and every stored mark depend on them.
constexpr std::string_view kPolicyPinDomain{"vorlind-policy-pin-v1\0", 22};
constexpr std::string_view kWatermarkDomainTag{"vorlind-policy-watermark-v1\0", 28};
constexpr std::string_view kUnlockTestMessage{"vorlind-policy-unlock-probe\0", 28};
static_assert(kPolicyPinDomain.size() == 22);
static_assert(kWatermarkDomainTag.size() == 28);
static_assert(kUnlockTestMessage.size() == 28);


std::span<const std::uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A vault failure as the key store shows it: label, ": ", then the platform
// text "<message> (0xXXXXXXXX)"; a failure of the vault's files is an I/O
// error naming the file.
StoreError vault_error(std::string_view label, const platform::VaultFailure& failure) {
  return cng_error(label, platform::TpmStatus::failure(failure.code, failure.message, failure.path));
}

// What is damaged, naming the file: "policy PIN salt <file> is damaged: <what>".
std::string damage_text(std::string_view what, std::string_view file, std::string_view problem) {
  return std::string(what) + " " + std::string(file) + " is damaged: " + std::string(problem);
}
constexpr std::string_view kSaltWhat = "policy PIN salt";
constexpr std::string_view kMarkWhat = "policy high-water mark";
constexpr std::string_view kKeyFileWhat = "policy key file";


}  // namespace

std::string policy_pin_salt_target() { return std::string(kAppIdentifier) + "/policy-pin-salt-v1"; }
std::string policy_epoch_target() { return std::string(kAppIdentifier) + "/policy-epoch-v3"; }

SecretBuffer derive_policy_pin(const SecretBuffer& policy_pin, std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, kPolicyPinDigestSize> raw{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kPolicyPinDomain.data(), kPolicyPinDomain.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, policy_pin.data(), policy_pin.size());
  EVP_DigestFinal_ex(ctx, raw.data(), &size);
  EVP_MD_CTX_free(ctx);  // clears its own state
  SecretBuffer digest(raw);
  secure_zero(raw.data(), raw.size());
  return digest;
}

std::vector<std::uint8_t> watermark_message(std::uint64_t epoch) {
  std::vector<std::uint8_t> message(kWatermarkDomainTag.begin(), kWatermarkDomainTag.end());
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return message;
}

std::span<const std::uint8_t> unlock_test_message() { return as_span(kUnlockTestMessage); }

TpmPolicyAnchor::TpmPolicyAnchor(std::shared_ptr<platform::CredentialVault> vault, platform::KeyStorageLayer& layer)
    : vault_(std::move(vault)), layer_(layer) {}

TpmPolicyAnchor::~TpmPolicyAnchor() { lock(); }

std::string TpmPolicyAnchor::backend_name() { return "windows-tpm"; }

RollbackProtection TpmPolicyAnchor::rollback_protection() { return RollbackProtection::BestEffort; }

bool TpmPolicyAnchor::requires_policy_pin() { return true; }

StoreResult<bool> TpmPolicyAnchor::repair_unavailable() { return false; }

AnchorStatus TpmPolicyAnchor::key_status() {
  auto provider = open_provider(layer_);
  if (!provider) return AnchorStatus::unavailable(format_store_error(provider.error()));
  auto handle = provider->layer->open_key(*provider->handle, kPolicyKeyName, kAnchorOpenFlags);
  if (!handle) {
    const platform::TpmStatus& failure = handle.error();
    if (failure.not_found()) {
      auto lost = key_file_lost();
      if (!lost) return AnchorStatus::unavailable(format_store_error(lost.error()));
      if (!*lost) return AnchorStatus::absent();
      return unloadable_key_status(*provider, "it is missing");
    }
    if (failure.damaged()) return AnchorStatus::damaged(damage_text(kKeyFileWhat, failure.path, failure.message));
    return AnchorStatus::unavailable(format_store_error(cng_error("open CNG key", failure)));
  }
  CngKey key{provider->layer, std::move(*handle)};
  // After a TPM clear the key file outlives the key: it can never load again,
  // so the anchor is absent and set-up may create a new one in its place. A
  // changed byte fails the TPM's check the same way; then the user keys
  // still load.
  if (auto bound = key.layer->check_key_binding(*key.handle); !bound) {
    if (bound.error().not_found()) return unloadable_key_status(*provider, "the TPM refuses to load it");
    if (bound.error().damaged()) {
      return AnchorStatus::damaged(damage_text(kKeyFileWhat, bound.error().path, bound.error().message));
    }
    return AnchorStatus::unavailable(format_store_error(cng_error("open CNG key", bound.error())));
  }
  // Without its salt no PIN can ever unlock the key again. A salt that cannot
  // be read now (the vault's I/O may pass) is left to the salt's readers.
  if (auto damage = salt_damage()) return AnchorStatus::damaged(std::move(*damage));
  return AnchorStatus::present();
}

AnchorStatus TpmPolicyAnchor::unloadable_key_status(CngProvider& provider, std::string_view problem) {
  auto names = enumerate_tpm_keys(provider);  // user keys only
  if (!names) return AnchorStatus::unavailable(format_store_error(names.error()));
  std::optional<platform::TpmStatus> unknown;
  // A user key file that cannot be read now may well load: while one could
  // not be read and none loads, the TPM is not taken for cleared.
  std::optional<StoreError> unread;
  for (const std::string& name : *names) {
    auto user_key = open_cng_key(provider, name, kUserKeyOpenFlags);
    if (!user_key) {
      if (user_key.error().kind() == StoreErrorKind::Io && !unread) unread = std::move(user_key).error();
      continue;  // a damaged user key file says nothing about the TPM
    }
    auto bound = user_key->layer->check_key_binding(*user_key->handle);
    if (bound) {
      const std::string file = provider.layer->key_file_location(*provider.handle, kPolicyKeyName);
      return AnchorStatus::damaged(damage_text(
          kKeyFileWhat, file.empty() ? std::string(kPolicyKeyName) : file,
          std::string(problem) + ", while the user keys made under the same TPM storage key still load"));
    }
    // A user key file the TPM refuses (damaged) says nothing about the TPM either.
    if (!bound.error().not_found() && !bound.error().damaged() && !unknown) unknown = bound.error();
  }
  if (unread) return AnchorStatus::unavailable(format_store_error(*unread));
  // A TPM that cannot be asked now may still load them: not taken for a clear.
  if (unknown) return AnchorStatus::unavailable(format_store_error(cng_error("open CNG key", *unknown)));
  return AnchorStatus::absent();
}

void TpmPolicyAnchor::watch_key_list(std::filesystem::path metadata_path) {
  enrollment_marker_ = enrollment_marker_path(metadata_path);
  metadata_path_ = std::move(metadata_path);
}

StoreResult<bool> TpmPolicyAnchor::key_file_lost() {
  if (metadata_path_.empty()) return false;
  // Whatever sets the key aside (a discard that makes a new one, a set-up
  // done again) removes the marker and leaves keys.json absent or an
  // unsigned key list first; a set-up makes the key before the marker. A
  // marker or a sealed list says the key was there.
  struct stat st;
  if (::stat(enrollment_marker_.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return unexpected(StoreError::io_errno(errno, enrollment_marker_));
  auto unsealed = read_metadata_unsealed(metadata_path_);
  if (!unsealed) return unexpected(std::move(unsealed).error());
  return !*unsealed;
}

StoreResult<TpmPolicyAnchor::SaltEntry> TpmPolicyAnchor::read_salt_entry() {
  auto read = vault_->read(policy_pin_salt_target());
  if (!read) {
    const platform::VaultFailure& failure = read.error();
    if (failure.damaged) return SaltEntry{std::nullopt, damage_text(kSaltWhat, failure.path, failure.message)};
    return unexpected(vault_error("read policy PIN salt from Windows Credential Manager", failure));
  }
  if (!read->has_value()) return SaltEntry{};
  const auto& blob = **read;
  if (blob.size() != kPolicyPinSaltSize) {
    return SaltEntry{std::nullopt, damage_text(kSaltWhat, vault_->location(policy_pin_salt_target()),
                                               "holds " + std::to_string(blob.size()) + " bytes instead of " +
                                                   std::to_string(kPolicyPinSaltSize))};
  }
  Salt salt;
  std::copy(blob.begin(), blob.end(), salt.begin());
  return SaltEntry{salt, std::nullopt};
}

std::optional<std::string> TpmPolicyAnchor::salt_damage() {
  auto entry = read_salt_entry();
  return entry ? entry->damage : std::nullopt;
}

StoreResult<std::optional<TpmPolicyAnchor::Salt>> TpmPolicyAnchor::read_pin_salt() {
  auto entry = read_salt_entry();
  if (!entry) return unexpected(std::move(entry).error());
  if (entry->damage) return unexpected(StoreError::policy_invalid(std::move(*entry->damage)));
  return entry->salt;
}

StoreResult<void> TpmPolicyAnchor::set_aside_damaged_entry(std::string_view target, std::string_view label) {
  auto read = vault_->read(target);
  if (read || !read.error().damaged) return {};
  if (auto aside = vault_->set_aside(target); !aside) return unexpected(vault_error(label, aside.error()));
  return {};
}

void TpmPolicyAnchor::replace_cached_digest(std::optional<SecretBuffer> digest) {
  std::optional<SecretBuffer> old;
  {
    std::lock_guard guard(digest_mutex_);
    old.swap(cached_pin_digest_);
    cached_pin_digest_ = std::move(digest);
  }
  // `old` is wiped as it goes out of scope (SecretBuffer zeroes its capacity).
}

StoreResult<void> TpmPolicyAnchor::create(const std::optional<SecretBuffer>& policy_pin) {
  AnchorStatus status = key_status();
  if (status.kind != AnchorStatusKind::Absent) {
    std::string refusal = "refusing to replace an existing or unavailable Windows policy anchor";
    // What could not be read or asked now is named.
    if (status.kind == AnchorStatusKind::Unavailable) refusal += ": " + status.message;
    return unexpected(StoreError::policy_invalid(std::move(refusal)));
  }
  if (!policy_pin) return unexpected(StoreError::policy_authentication_required());
  if (auto rule = check_secret_length(*policy_pin, kPolicyPinRule); !rule) return unexpected(std::move(rule).error());
  // A damaged salt entry of an earlier key (a folder cannot even be
  // replaced) is kept aside, not overwritten.
  if (auto cleared = set_aside_damaged_entry(policy_pin_salt_target(), "write policy PIN salt to Windows Credential Manager");
      !cleared) {
    return cleared;
  }

  Salt salt{};
  {
    auto provider = open_provider(layer_);
    if (!provider) return unexpected(std::move(provider).error());
    auto key = create_cng_key(*provider, kPolicyKeyName);
    if (!key) return unexpected(cng_error("create TPM policy key", key.error()));

    // The unfinalized key is released (never persisted) on failure.
    if (auto random = fill_os_random(layer_, salt); !random) return unexpected(std::move(random).error());

    {
      SecretBuffer digest = derive_policy_pin(*policy_pin, salt);
      if (auto set = set_usage_auth(*key, digest); !set) {
        (void)delete_cng_key(*key);
        return unexpected(cng_error("set key PIN (TPM usage auth)", set.error()));
      }
    }
    if (auto finalized = finalize_cng_key(*key); !finalized) {
      (void)delete_cng_key(*key);
      return unexpected(cng_error("finalize TPM policy key", finalized.error()));
    }
    free_cng_handle(*key);
    free_cng_handle(*provider);
  }

  if (auto written = vault_->write(policy_pin_salt_target(), kSaltComment, salt); !written) {
    return unexpected(vault_error("write policy PIN salt to Windows Credential Manager", written.error()));
  }
  replace_cached_digest(derive_policy_pin(*policy_pin, salt));
  return {};
}

StoreResult<std::vector<std::uint8_t>> TpmPolicyAnchor::public_key() {
  auto provider = open_provider(layer_);
  if (!provider) return unexpected(std::move(provider).error());
  auto key = open_cng_key(*provider, kPolicyKeyName, kAnchorOpenFlags);
  if (!key) return unexpected(std::move(key).error());
  auto exported = export_public_blob(*key);
  if (!exported) return unexpected(std::move(exported).error());
  return std::move(exported->blob);
}

StoreResult<std::vector<std::uint8_t>> TpmPolicyAnchor::sign_with_cached_pin(std::span<const std::uint8_t> message) {
  StoreResult<CngKey> key = [&]() -> StoreResult<CngKey> {
    auto provider = open_provider(layer_);
    if (!provider) return unexpected(std::move(provider).error());
    return open_cng_key(*provider, kPolicyKeyName, kAnchorOpenFlags);
  }();  // the provider handle is released here
  if (!key) return unexpected(std::move(key).error());

  std::optional<SecretBuffer> digest;
  {
    std::lock_guard guard(digest_mutex_);
    if (cached_pin_digest_) digest = *cached_pin_digest_;
  }
  if (!digest) return unexpected(StoreError::policy_authentication_required());
  if (digest->size() != kPolicyPinDigestSize) {
    return unexpected(StoreError::crypto("corrupt cached Windows policy PIN digest"));
  }
  auto set = set_usage_auth(*key, *digest);
  digest.reset();  // wiped
  if (!set) return unexpected(cng_error("set key PIN (TPM usage auth)", set.error()));
  return sign_ecdsa(*key, message, PinKind::Policy);
}

StoreResult<std::vector<std::uint8_t>> TpmPolicyAnchor::sign_payload(std::span<const std::uint8_t> payload) {
  auto salt = read_pin_salt();
  if (!salt) return unexpected(std::move(salt).error());
  if (!salt->has_value()) return unexpected(StoreError::policy_reenrollment_required());
  return sign_with_cached_pin(payload);
}

StoreResult<void> TpmPolicyAnchor::unlock(const SecretBuffer& policy_pin) {
  lock();
  if (auto rule = check_secret_length(policy_pin, kPolicyPinRule); !rule) return unexpected(std::move(rule).error());
  auto salt = read_pin_salt();
  if (!salt) return unexpected(std::move(salt).error());
  if (!salt->has_value()) return unexpected(StoreError::policy_authentication_required());
  replace_cached_digest(derive_policy_pin(policy_pin, **salt));
  auto proof = sign_with_cached_pin(unlock_test_message());
  if (!proof) {
    lock();
    return unexpected(std::move(proof).error());
  }
  return {};
}

void TpmPolicyAnchor::lock() { replace_cached_digest(std::nullopt); }

PolicyAuthentication TpmPolicyAnchor::protection_state() {
  AnchorStatus status = key_status();
  if (status.kind == AnchorStatusKind::Absent) return PolicyAuthentication::of(PolicyAuthenticationKind::SetupRequired);
  if (status.kind == AnchorStatusKind::Unavailable) return PolicyAuthentication::unavailable(std::move(status.message));
  // No PIN can unlock it any more: changes wait for the new anchor that a
  // discard makes with a new policy PIN.
  if (status.kind == AnchorStatusKind::Damaged) return PolicyAuthentication::of(PolicyAuthenticationKind::Locked);
  auto salt = read_pin_salt();
  if (!salt) return PolicyAuthentication::unavailable(format_store_error(salt.error()));
  if (!salt->has_value()) return PolicyAuthentication::of(PolicyAuthenticationKind::ReenrollmentRequired);
  std::lock_guard guard(digest_mutex_);
  return PolicyAuthentication::of(cached_pin_digest_ ? PolicyAuthenticationKind::Unlocked
                                                     : PolicyAuthenticationKind::Locked);
}

StoreResult<bool> TpmPolicyAnchor::lacks_policy_pin() {
  AnchorStatus status = key_status();
  if (status.kind == AnchorStatusKind::Absent) return true;
  if (status.kind == AnchorStatusKind::Unavailable || status.kind == AnchorStatusKind::Damaged) {
    return unexpected(StoreError::policy_invalid(std::move(status.message)));
  }
  auto salt = read_pin_salt();
  if (!salt) return unexpected(std::move(salt).error());
  return !salt->has_value();
}

StoreResult<void> TpmPolicyAnchor::remove_unsalted_key() {
  // With a salt the key may have sealed metadata and marks: never removed.
  auto salt = read_pin_salt();
  if (!salt) return unexpected(std::move(salt).error());
  if (salt->has_value()) {
    return unexpected(StoreError::policy_invalid("refusing to remove a policy anchor that has a policy PIN"));
  }
  auto provider = open_provider(layer_);
  if (!provider) return unexpected(std::move(provider).error());
  auto key = open_cng_key(*provider, kPolicyKeyName, kAnchorOpenFlags);
  if (!key) {
    if (key.error().kind() == StoreErrorKind::NotFound) return {};
    return unexpected(std::move(key).error());
  }
  if (auto deleted = delete_cng_key(*key); !deleted) {
    return unexpected(cng_error("delete TPM policy key", deleted.error()));
  }
  return {};
}

StoreResult<void> TpmPolicyAnchor::retire() {
  lock();
  auto provider = open_provider(layer_);
  if (!provider) return unexpected(std::move(provider).error());
  // The key first: once it is gone the anchor is absent, whatever the vault
  // still holds.
  if (auto moved = provider->layer->quarantine_key_file(*provider->handle, kPolicyKeyName); !moved && !moved.error().not_found()) {
    return unexpected(cng_error("set aside TPM policy key", moved.error()));
  }
  const std::pair<std::string, std::string_view> entries[] = {
      {policy_pin_salt_target(), "set aside policy PIN salt in Windows Credential Manager"},
      {policy_epoch_target(), "set aside policy epoch in Windows Credential Manager"}};
  for (const auto& [target, label] : entries) {
    if (auto aside = vault_->set_aside(target); !aside) return unexpected(vault_error(label, aside.error()));
  }
  return {};
}

StoreResult<std::optional<std::vector<std::uint8_t>>> TpmPolicyAnchor::read_watermark_record() {
  auto read = vault_->read(policy_epoch_target());
  if (!read) {
    const platform::VaultFailure& failure = read.error();
    // Damaged content holds no mark, like a record without its signature.
    if (failure.damaged) return unexpected(StoreError::policy_invalid(damage_text(kMarkWhat, failure.path, failure.message)));
    return unexpected(vault_error("read policy epoch from Windows Credential Manager", failure));
  }
  return std::move(*read);
}

StoreResult<std::uint64_t> TpmPolicyAnchor::verify_watermark_record(std::span<const std::uint8_t> record) {
  if (record.size() < kWatermarkHeaderSize || !std::equal(record.begin(), record.begin() + 4, kWatermarkMagic) ||
      record[4] != kWatermarkVersion) {
    return unexpected(StoreError::policy_invalid("policy high-water mark is missing a live-anchor signature"));
  }
  std::uint64_t epoch = 0;
  for (std::size_t i = 5; i < kWatermarkHeaderSize; ++i) epoch = (epoch << 8) | record[i];
  auto key = public_key();
  if (!key) return unexpected(std::move(key).error());
  if (!verify_ecdsa_signature(*key, watermark_message(epoch), record.subspan(kWatermarkHeaderSize))) {
    return unexpected(StoreError::policy_invalid("policy high-water mark signature verification failed"));
  }
  return epoch;
}

StoreResult<std::optional<std::uint64_t>> TpmPolicyAnchor::read_high_water_mark() {
  auto record = read_watermark_record();
  if (!record) return unexpected(std::move(record).error());
  if (!record->has_value()) return std::optional<std::uint64_t>{};
  auto epoch = verify_watermark_record(**record);
  if (!epoch) return unexpected(std::move(epoch).error());
  return std::optional<std::uint64_t>(*epoch);
}

StoreResult<std::vector<std::uint8_t>> TpmPolicyAnchor::seal_watermark_record(std::uint64_t epoch) {
  const auto message = watermark_message(epoch);
  auto salt = read_pin_salt();
  if (!salt) return unexpected(std::move(salt).error());
  if (!salt->has_value()) return unexpected(StoreError::policy_reenrollment_required());
  auto signature = sign_with_cached_pin(message);
  if (!signature) return unexpected(std::move(signature).error());
  std::vector<std::uint8_t> record(kWatermarkMagic, kWatermarkMagic + 4);
  record.push_back(kWatermarkVersion);
  for (int shift = 56; shift >= 0; shift -= 8) record.push_back(static_cast<std::uint8_t>(epoch >> shift));
  record.insert(record.end(), signature->begin(), signature->end());
  return record;
}

StoreResult<void> TpmPolicyAnchor::write_high_water_mark(std::uint64_t epoch) {
  auto stored = read_watermark_record();
  // A damaged entry is overwritten like a record that fails verification
  // (after being kept aside, below); other read failures are errors.
  const bool damaged_entry = !stored && stored.error().kind() == StoreErrorKind::PolicyInvalid;
  if (!stored && !damaged_entry) return unexpected(std::move(stored).error());
  if (stored && stored->has_value()) {
    // A record that fails verification (malformed, or another anchor's) is
    // overwritten; a valid higher one is never lowered. When the check itself
    // cannot run (the anchor key cannot be read), nothing is written: a
    // passing TPM failure must not let a lower mark replace a higher one.
    auto stored_epoch = verify_watermark_record(**stored);
    if (!stored_epoch && stored_epoch.error().kind() != StoreErrorKind::PolicyInvalid) {
      return unexpected(std::move(stored_epoch).error());
    }
    if (stored_epoch && *stored_epoch > epoch) {
      return unexpected(StoreError::policy_invalid("refusing to lower policy high-water mark"));
    }
  }
  auto record = seal_watermark_record(epoch);
  if (!record) return unexpected(std::move(record).error());
  if (damaged_entry) {
    if (auto cleared = set_aside_damaged_entry(policy_epoch_target(), "write policy epoch to Windows Credential Manager");
        !cleared) {
      return cleared;
    }
  }
  if (auto written = vault_->write(policy_epoch_target(), kEpochComment, *record); !written) {
    return unexpected(vault_error("write policy epoch to Windows Credential Manager", written.error()));
  }
  return {};
}

}  // namespace vorlind
