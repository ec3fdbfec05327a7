/*
 * Implements the key-storage layer with in-memory answers that tests set through public fields,
 * and counts or records the calls made. Key handles carry only the key name, and every per-key
 * method looks that name up in keys. A key can therefore be signed with or exported only after
 * finalize_key has copied new_key under its name, or after a test has put it into keys directly.
 */
#include "tests/support/fake_key_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vorlind::testing {

namespace {

using platform::TpmStatus;

struct FakeProvider final : platform::TpmProviderObject {};
// The handle holds only the name the key was opened or created with.
struct FakeKey final : platform::TpmKeyObject {
  explicit FakeKey(std::string name) : name(std::move(name)) {}
  std::string name;
};

// Assumes every key object passed in was created by this class.
const std::string& name_of(platform::TpmKeyObject& key) { return static_cast<FakeKey&>(key).name; }

TpmStatus fake_failure(std::string message) { return TpmStatus::failure(0x80090009, std::move(message)); }

// An empty output span is a size query that returns the full length. Otherwise up to out.size()
// bytes are copied and that count is returned, so a 64-byte signature written into a 32-byte span
// yields 32.
platform::TpmResult<std::size_t> copy_out(const FakeKeyStorage::Bytes& bytes, std::span<std::uint8_t> out) {
  if (out.empty()) return bytes.size();
  std::size_t n = std::min(out.size(), bytes.size());
  std::memcpy(out.data(), bytes.data(), n);
  return n;
}

}  // namespace

platform::TpmResult<platform::TpmProviderHandle> FakeKeyStorage::open_provider() {
  if (open_provider_failure) return unexpected(*open_provider_failure);
  return platform::TpmProviderHandle(std::make_unique<FakeProvider>());
}

platform::TpmResult<std::vector<std::string>> FakeKeyStorage::enumerate_keys(platform::TpmProviderObject&) {
  if (enumerate_failure) return unexpected(*enumerate_failure);
  // Returned as scripted, whether or not these names are in keys.
  return listed_names;
}

platform::TpmResult<platform::TpmKeyHandle> FakeKeyStorage::open_key(platform::TpmProviderObject&,
                                                                     std::string_view name, std::uint32_t) {
  // Counted before the lookup, so failed opens count too; the flags are ignored.
  ++open_key_calls;
  if (!keys.count(std::string(name))) return unexpected(TpmStatus::missing(0x80090016, "Keyset does not exist"));
  return platform::TpmKeyHandle(std::make_unique<FakeKey>(std::string(name)));
}

platform::TpmResult<platform::TpmKeyHandle> FakeKeyStorage::create_persisted_key(platform::TpmProviderObject&,
                                                                                 std::string_view name) {
  // The new key is not stored until finalize_key runs.
  if (keys.count(std::string(name))) return unexpected(fake_failure("Object already exists."));
  return platform::TpmKeyHandle(std::make_unique<FakeKey>(std::string(name)));
}

platform::TpmResult<void> FakeKeyStorage::set_usage_auth(platform::TpmKeyObject&, std::span<const std::uint8_t> auth) {
  last_auth.assign(auth.begin(), auth.end());
  return {};
}

platform::TpmResult<void> FakeKeyStorage::finalize_key(platform::TpmKeyObject& key) {
  // Overwrites any earlier entry with the same name.
  keys[name_of(key)] = new_key;
  return {};
}

platform::TpmResult<std::size_t> FakeKeyStorage::export_key(platform::TpmKeyObject& key, platform::PublicBlobType type,
                                                            std::span<std::uint8_t> out) {
  // operator[] inserts a default Key for an unknown name, and that key's empty blobs make the
  // export fail.
  const Key& k = keys[name_of(key)];
  const auto& blob = type == platform::PublicBlobType::EccPublic ? k.ecc_blob : k.rsa_blob;
  if (!blob) return unexpected(fake_failure("The requested operation is not supported."));
  return copy_out(*blob, out);
}

platform::TpmResult<std::size_t> FakeKeyStorage::sign_hash(platform::TpmKeyObject& key,
                                                           const platform::Pkcs1PaddingInfo* padding,
                                                           std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                                                           std::uint32_t flags) {
  // The counter, padding name and flags are recorded before the scripted failure is checked, so a
  // failing sign is still observed; the hash itself is ignored.
  ++sign_calls;
  last_padding_hash = padding ? std::optional<std::string>(std::string(padding->hash_name)) : std::nullopt;
  last_sign_flags = flags;
  const Key& k = keys[name_of(key)];
  if (k.sign_failure) return unexpected(*k.sign_failure);
  return copy_out(k.signature, out);
}

platform::TpmResult<void> FakeKeyStorage::delete_key(platform::TpmKeyObject& key) {
  deleted.push_back(name_of(key));
  keys.erase(name_of(key));
  return {};
}

platform::TpmResult<void> FakeKeyStorage::random_bytes(std::span<std::uint8_t> out) {
  // Counted even when it fails; every byte is set to random_byte.
  ++random_calls;
  if (random_failure) return unexpected(*random_failure);
  std::fill(out.begin(), out.end(), random_byte);
  return {};
}

platform::TpmResult<void> FakeKeyStorage::fallback_random_bytes(std::span<std::uint8_t> out) {
  ++fallback_random_calls;
  if (fallback_random_failure) return unexpected(*fallback_random_failure);
  std::fill(out.begin(), out.end(), random_byte);
  return {};
}

}  // namespace vorlind::testing
