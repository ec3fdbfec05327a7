/*
 * Emulates the TPM key provider in software. Every key, set-aside key, quarantined key and the
 * random counter live in state_, so copying that state captures the whole TPM. Creating a key
 * takes three calls. create_persisted_key returns a pending handle, set_usage_auth stores the
 * authorization on that handle, and finalize_key derives the P-256 key from the name and stores it
 * with the handle's authorization. Export and signing need a finalized key, and signing also needs
 * the handle's authorization to equal the stored one. Keys and random bytes come from SHA-256 over
 * fixed inputs, so the same names and call order give the same keys and bytes in every run.
 */
#include "core/fuzz/support/soft_tpm.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorlind::fuzzing {

// public_xy holds X then Y, 32 bytes each: the uncompressed point without its leading format byte.
struct SoftTpm::Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::uint8_t public_xy[64];
  Bytes auth;  // trailing zero bytes stripped, as the TPM does
};

namespace {

using platform::TpmStatus;

struct SoftProvider final : platform::TpmProviderObject {};

// pending is true only for handles from create_persisted_key until finalize_key succeeds. The
// destructor zeroes the authorization held on the handle.
struct SoftHandle final : platform::TpmKeyObject {
  SoftHandle(std::string name, bool pending) : name(std::move(name)), pending(pending) {}
  ~SoftHandle() override { std::fill(auth.begin(), auth.end(), 0); }
  std::string name;
  bool pending;
  SoftTpm::Bytes auth;
};

// The cast assumes every key object passed in was made by this class.
SoftHandle& handle_of(platform::TpmKeyObject& key) { return static_cast<SoftHandle&>(key); }

TpmStatus invalid(std::string message) { return TpmStatus::failure(EINVAL, std::move(message)); }

// For example {1,2,0,0} becomes {1,2}, and an all-zero authorization becomes empty, so
// authorizations differing only in trailing zeros compare equal in sign_hash.
SoftTpm::Bytes stripped(std::span<const std::uint8_t> auth) {
  SoftTpm::Bytes bytes(auth.begin(), auth.end());
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  return bytes;
}

// The key whose private scalar is the first SHA-256 of ("vorlind-fuzz-tpm-key",
// name, counter) that lies in [1, n-1].
std::shared_ptr<SoftTpm::Key> derive_key(std::string_view name) {
  auto key = std::make_shared<SoftTpm::Key>();
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                            EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_new(), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  if (!group || !ctx || !scalar || !point) throw std::runtime_error("soft TPM: out of memory");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // The seed is the label, a NUL byte, the name and one counter byte. A digest that is zero or not
  // below the curve order is rejected, and the next counter is tried.
  for (std::uint8_t counter = 0;; ++counter) {
    std::string seed = "vorlind-fuzz-tpm-key";
    seed.push_back('\0');
    seed.append(name);
    seed.push_back(static_cast<char>(counter));
    std::uint8_t digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    BN_bin2bn(digest, sizeof digest, scalar.get());
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
  }
  std::uint8_t encoded[65];
  // Computes the public point as scalar times the generator. It must encode to exactly 65 bytes
  // (format byte plus X and Y), otherwise construction throws.
  if (EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, ctx.get()) !=
          sizeof encoded) {
    throw std::runtime_error("soft TPM: public key");
  }
  std::memcpy(key->public_xy, encoded + 1, 64);

  // Builds an OpenSSL key pair from the same scalar and point so sign_hash can use the EVP signing
  // calls.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    throw std::runtime_error("soft TPM: private key");
  }
  key->pkey.reset(pkey, EVP_PKEY_free);
  return key;
}

}  // namespace

platform::TpmResult<platform::TpmProviderHandle> SoftTpm::open_provider() {
  return platform::TpmProviderHandle(std::make_unique<SoftProvider>());
}

platform::TpmResult<std::vector<std::string>> SoftTpm::enumerate_keys(platform::TpmProviderObject&) {
  std::vector<std::string> names;
  for (const auto& entry : state_.keys) names.push_back(entry.first);
  return names;
}

platform::TpmResult<platform::TpmKeyHandle> SoftTpm::open_key(platform::TpmProviderObject&, std::string_view name,
                                                              std::uint32_t) {
  // An opened handle is not pending and has an empty authorization. Signing through it works only
  // if the stored authorization is empty or set_usage_auth is called on the handle first.
  if (!platform::is_layer_key_name(name)) return unexpected(invalid("invalid key name"));
  if (!state_.keys.contains(std::string(name)))
    return unexpected(TpmStatus::missing(ENOENT, "No such file or directory"));
  return platform::TpmKeyHandle(std::make_unique<SoftHandle>(std::string(name), false));
}

platform::TpmResult<platform::TpmKeyHandle> SoftTpm::create_persisted_key(platform::TpmProviderObject&,
                                                                          std::string_view name) {
  if (!platform::is_layer_key_name(name)) return unexpected(invalid("invalid key name"));
  // The name is not reserved here, so a clash is checked again when the key is finalized.
  if (state_.keys.contains(std::string(name))) return unexpected(TpmStatus::failure(EEXIST, "File exists"));
  return platform::TpmKeyHandle(std::make_unique<SoftHandle>(std::string(name), true));
}

platform::TpmResult<void> SoftTpm::set_usage_auth(platform::TpmKeyObject& key, std::span<const std::uint8_t> auth) {
  // Length is checked before trailing zeros are stripped, so 33 bytes fail even if the last is
  // zero.
  if (auth.size() > 32) return unexpected(invalid("usage authorization longer than 32 bytes"));
  handle_of(key).auth = stripped(auth);
  return {};
}

platform::TpmResult<void> SoftTpm::finalize_key(platform::TpmKeyObject& key) {
  SoftHandle& handle = handle_of(key);
  // A handle can be finalized only once.
  if (!handle.pending) return unexpected(invalid("key is already finalized"));
  if (state_.keys.contains(handle.name)) return unexpected(TpmStatus::failure(EEXIST, "File exists"));
  auto made = derive_key(handle.name);
  // The stored authorization is the handle's at this moment; later set_usage_auth calls on the
  // handle change only the handle.
  made->auth = handle.auth;
  state_.keys[handle.name] = std::move(made);
  handle.pending = false;
  return {};
}

platform::TpmResult<std::size_t> SoftTpm::export_key(platform::TpmKeyObject& key, platform::PublicBlobType type,
                                                     std::span<std::uint8_t> out) {
  SoftHandle& handle = handle_of(key);
  auto found = state_.keys.find(handle.name);
  if (handle.pending || found == state_.keys.end()) return unexpected(invalid("key is not finalized"));
  if (type != platform::PublicBlobType::EccPublic) return unexpected(invalid("not an RSA key"));
  // An 8-byte header plus 64 bytes of X and Y gives 72.
  constexpr std::size_t kSize = 8 + 64;
  // An empty output buffer is a size query: it returns 72 and writes nothing.
  if (out.empty()) return kSize;
  if (out.size() < kSize) return unexpected(invalid("output buffer too small"));
  const std::uint32_t header[2] = {platform::kEccP256PublicMagic, 32};
  for (int i = 0; i < 2; ++i) {
    // Each header word is written least significant byte first: the magic, then 32, the coordinate
    // length in bytes.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(header[i] >> (8 * b));
  }
  std::memcpy(out.data() + 8, found->second->public_xy, 64);
  return kSize;
}

platform::TpmResult<std::size_t> SoftTpm::sign_hash(platform::TpmKeyObject& key,
                                                    const platform::Pkcs1PaddingInfo* padding,
                                                    std::span<const std::uint8_t> hash, std::span<std::uint8_t> out,
                                                    std::uint32_t) {
  SoftHandle& handle = handle_of(key);
  auto found = state_.keys.find(handle.name);
  if (handle.pending || found == state_.keys.end()) return unexpected(invalid("key is not finalized"));
  if (padding != nullptr) return unexpected(invalid("padding is not valid for an ECC key"));
  // The size query returns 64 before the authorization check, so it succeeds even with a wrong
  // authorization.
  if (out.empty()) return std::size_t{64};
  if (out.size() < 64) return unexpected(invalid("output buffer too small"));
  // Failures here use code 0x98e with a TPM-style session message rather than an errno.
  if (handle.auth != found->second->auth) {
    return unexpected(TpmStatus::failure(0x98e, "tpm:session(1):the authorization HMAC check failed"));
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(found->second->pkey.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // A DER ECDSA signature over P-256 takes at most 72 bytes, so 80 is enough.
  unsigned char der[80];
  std::size_t der_size = sizeof der;
  // The hash bytes are signed as given; nothing is hashed here.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &der_size, hash.data(), hash.size()) != 1) {
    return unexpected(invalid("signing failed"));
  }
  const unsigned char* cursor = der;
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size));
  if (signature == nullptr) return unexpected(invalid("signing failed"));
  // r and s are each left-padded to 32 bytes, giving the raw 64-byte r followed by s.
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), out.data() + 32, 32);
  ECDSA_SIG_free(signature);
  return std::size_t{64};
}

platform::TpmResult<void> SoftTpm::delete_key(platform::TpmKeyObject& key) {
  // Deletion goes by name alone, so it fails with ENOENT only when no stored key has the handle's
  // name.
  if (state_.keys.erase(handle_of(key).name) == 0) {
    return unexpected(TpmStatus::missing(ENOENT, "No such file or directory"));
  }
  return {};
}

platform::TpmResult<std::string> SoftTpm::set_aside_key(platform::TpmProviderObject&, std::string_view name) {
  // Unlike the other calls, this one accepts user key names rather than layer key names.
  if (!platform::is_user_key_name(name)) return unexpected(invalid("invalid key name"));
  auto found = state_.keys.find(std::string(name));
  if (found == state_.keys.end()) return unexpected(TpmStatus::missing(ENOENT, "No such file or directory"));
  state_.set_aside.emplace_back(found->first, found->second);
  state_.keys.erase(found);
  // The suffix is the count after the push, so the first key set aside as "k" returns
  // "set-aside/k.1".
  return "set-aside/" + std::string(name) + "." + std::to_string(state_.set_aside.size());
}

platform::TpmResult<std::string> SoftTpm::quarantine_key_file(platform::TpmProviderObject&, std::string_view name) {
  if (!platform::is_layer_key_name(name)) return unexpected(invalid("invalid key name"));
  auto found = state_.keys.find(std::string(name));
  if (found == state_.keys.end()) return unexpected(TpmStatus::missing(ENOENT, "No such file or directory"));
  // The index is the count before the insert, so the first quarantined key "k" becomes
  // "k.quarantine.0.original".
  const std::string aside =
      std::string(name) + ".quarantine." + std::to_string(state_.quarantined.size()) + ".original";
  state_.quarantined.emplace(aside, std::move(found->second));
  state_.keys.erase(found);
  return aside;
}

platform::TpmResult<void> SoftTpm::random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::uint8_t block[32];
    // Each 32-byte block is SHA-256 of the 8-byte counter in native byte order, and the counter
    // advances once per block. For example, 40 bytes use two counters and discard the last 24
    // bytes of the second block.
    const std::uint64_t counter = state_.random_counter++;
    SHA256(reinterpret_cast<const unsigned char*>(&counter), sizeof counter, block);
    const std::size_t n = std::min(out.size(), sizeof block);
    std::memcpy(out.data(), block, n);
    out = out.subspan(n);
  }
  return {};
}

// The fallback source returns the same deterministic stream and advances the same counter.
platform::TpmResult<void> SoftTpm::fallback_random_bytes(std::span<std::uint8_t> out) { return random_bytes(out); }

}  // namespace vorlind::fuzzing
