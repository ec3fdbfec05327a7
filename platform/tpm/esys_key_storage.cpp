/*
 * Implements the key storage layer over the TPM's ESYS API, keeping each key as a file of its
 * wrapped private and public areas in a KeyFolder. A provider handle holds the TCTI string and the
 * folder; a key handle copies both and adds its name, its blobs once finalized, and its usage
 * authorization. Creating a key takes steps in order: create_persisted_key only reserves the name,
 * set_usage_auth stores the authorization, and finalize_key has the TPM create the key and then
 * writes the file. Every TPM operation goes through with_tpm, which holds the shared connection
 * lock, opens a fresh connection and loads the storage primary for that one operation. Exporting,
 * signing, deleting and checking binding all refuse a key that is not finalized.
 */
#include "platform/tpm/esys_key_storage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/tpm/esys_support.h"
#include "platform/tpm/key_file.h"
#include "util/secret_buffer.h"
#include "util/utf8.h"

namespace vorlind::platform {

namespace {

// State behind a provider handle: the TCTI that every connection opens with, and the folder of key
// files. EsysKey copies both, so a key never refers back to its provider object.
struct EsysProvider final : TpmProviderObject {
  EsysProvider(std::string tcti, std::filesystem::path folder)
      : tcti(std::move(tcti)), folder(std::move(folder)) {}
  std::string tcti;
  KeyFolder folder;
};

struct EsysKey final : TpmKeyObject {
  EsysKey(const EsysProvider& provider, std::string name)
      : tcti(provider.tcti), folder(provider.folder), name(std::move(name)) {}
  std::string tcti;
  KeyFolder folder;
  std::string name;
  std::optional<TpmKeyBlobs> blobs;  // empty while the key is pending
  // The usage authorization from set_usage_auth. It is read when finalize_key creates the key and
  // again on every sign_hash.
  SecretBuffer auth;
  // Pending over a file of another TPM: finalize_key replaces that file.
  bool replaces_stale_file = false;
};

// Every argument or state error in this file is reported as EINVAL with a message.
TpmStatus invalid(std::string message) { return TpmStatus::failure(EINVAL, std::move(message)); }

// The dynamic_cast turns away any provider object not made by this file, returning EINVAL instead
// of a null pointer.
TpmResult<EsysProvider*> as_provider(TpmProviderObject& object) {
  auto* provider = dynamic_cast<EsysProvider*>(&object);
  if (provider == nullptr) return unexpected(invalid("not a TPM provider handle"));
  return provider;
}

// Same check for key objects: anything but an EsysKey is EINVAL.
TpmResult<EsysKey*> as_key(TpmKeyObject& object) {
  auto* key = dynamic_cast<EsysKey*>(&object);
  if (key == nullptr) return unexpected(invalid("not a TPM key handle"));
  return key;
}

// Returns a pointer into the key's own optional, valid only while the key object lives and its
// blobs stay set.
TpmResult<const TpmKeyBlobs*> finalized(const EsysKey& key) {
  if (!key.blobs) return unexpected(invalid("key is not finalized"));
  return &*key.blobs;
}

// Whether a loaded object is one this program loads: the storage primary or
// a key of `folder` (whose files are read once, when first asked).
esys::OwnObjectTest own_objects(const KeyFolder& folder) {
  // The folder's public areas are read lazily, once, on the first loaded object that is not the
  // storage primary. They are cached in shared state so every copy of the returned function sees
  // one list. A folder that cannot be listed, or a file that cannot be read, simply adds nothing,
  // so such objects count as not ours.
  auto known = std::make_shared<std::optional<std::vector<std::vector<std::uint8_t>>>>();
  // folder is captured by reference, so the returned test must only be used while that folder
  // lives, as with_tpm does within one call.
  return [&folder, known](const TPMT_PUBLIC& loaded) {
    if (esys::is_storage_primary(loaded)) return true;
    if (!*known) {
      known->emplace();
      if (auto names = folder.list()) {
        for (const std::string& name : *names) {
          if (auto blobs = folder.read(name)) (*known)->push_back(esys::marshal_public(blobs->public_area.publicArea));
        }
      }
    }
    // Compared as marshalled bytes: a loaded object is ours only if its whole public area matches
    // a key file's byte for byte.
    const auto wanted = esys::marshal_public(loaded);
    return std::find((*known)->begin(), (*known)->end(), wanted) != (*known)->end();
  };
}

// Runs one TPM operation: the connection lock, a fresh connection and the
// storage primary for its length. Every object and session it loads is a
// Transient declared after `primary`, so all are flushed before it returns.
//
// When the TPM answers that its object or session memory is full, what is
// plainly stale is flushed (what killed processes of this program left, and
// sessions nobody can use again; see flush_stale_handles) and the operation
// runs again, as long as each flush freed something. Behind a resource
// manager nothing of anyone else's can fill the TPM, so its answer stands.
// The body must be safe to run again after a failure, which holds because it
// changes nothing outside the TPM before its TPM calls succeed.
template <typename Body>
auto with_tpm(const std::string& tcti, const KeyFolder& folder, Body&& body) -> decltype(body(
    std::declval<esys::Connection&>(), std::declval<esys::Transient&>())) {
  // Each kind of memory can be full in turn (objects, then sessions).
  constexpr int kMaxAttempts = 4;
  // One lock is held across all attempts and the flushes between them, so other callers of this
  // lock wait until the retries are over.
  std::lock_guard lock(esys::connection_lock());
  // Each attempt opens its own connection and primary, and all of it goes out of scope when the
  // attempt returns, so a retry starts with none of this program's objects still loaded.
  auto attempt = [&]() -> decltype(body(std::declval<esys::Connection&>(), std::declval<esys::Transient&>())) {
    auto connection = esys::Connection::open(tcti);
    if (!connection) return unexpected(std::move(connection).error());
    auto primary = esys::load_storage_primary(**connection, tcti);
    if (!primary) return unexpected(std::move(primary).error());
    return body(**connection, *primary);
  };
  auto result = attempt();
  // At most kMaxAttempts calls in total: the first plus three retries. For example, object memory
  // full, then session memory full, then success on the third attempt.
  for (int tries = 1; tries < kMaxAttempts; ++tries) {
    // Stops on success, on any error other than full TPM memory, or when a resource manager stands
    // in front of the TPM.
    if (result || !esys::is_tpm_memory_full(result.error().code) || esys::behind_resource_manager(tcti)) break;
    {
      // Our own objects of the failed attempt are already flushed.
      auto connection = esys::Connection::open(tcti);
      if (!connection) break;
      // A flush that frees nothing ends the loop, since another attempt would meet the same full
      // memory; the last failure is returned.
      if (esys::flush_stale_handles(**connection, result.error().code, own_objects(folder)) == 0) break;
    }
    result = attempt();
  }
  return result;
}

// TPM2_Load's answer for a private area wrapped under another storage
// primary (the TPM was cleared, or the file came from another TPM): the
// integrity check of inPrivate (parameter 1) fails. Only this answer marks a
// key file stale; any other failure says nothing about the file.
bool is_foreign_private_area(TSS2_RC rc) {
  // Only format-one TPM answers carry a parameter number and an error number in this layout, so
  // answers from another layer, or in format zero, are never this answer.
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0) return false;
  const bool on_parameter = (rc & TPM2_RC_P) != 0;
  const TSS2_RC number = (rc & TPM2_RC_N_MASK) >> 8;
  // In format one the low six bits are the error number, compared here with TPM_RC_INTEGRITY's.
  // The parameter number, taken from bits 8 to 11, must be 1, the inPrivate argument of Esys_Load.
  return (rc & 0x3F) == (TPM2_RC_INTEGRITY & 0x3F) && on_parameter && number == TPM2_RC_1 >> 8;
}

// Any other answer of TPM2_Load about the key's private or public area itself
// (parameter 1 or 2: a size or value that is wrong): the file's content is
// damaged, and no retry loads it.
bool is_refused_key_area(TSS2_RC rc) {
  // Only a format-one TPM answer tagged with a parameter qualifies; answers about a handle or a
  // session say nothing about the key's areas.
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0 || (rc & TPM2_RC_P) == 0) {
    return false;
  }
  const TSS2_RC number = (rc & TPM2_RC_N_MASK) >> 8;
  // In TPM2_Load, parameter 1 is inPrivate and parameter 2 is inPublic, so any error on either
  // counts. The integrity failure on parameter 1 never gets here from check_key_binding, because
  // loads_here has already turned it into false.
  return number == TPM2_RC_1 >> 8 || number == TPM2_RC_2 >> 8;
}

// True when the key loads under this TPM's storage primary, false when its
// file belongs to another TPM.
TpmResult<bool> loads_here(const std::string& tcti, const KeyFolder& folder, const TpmKeyBlobs& blobs) {
  return with_tpm(tcti, folder, [&](esys::Connection& connection, esys::Transient& primary) -> TpmResult<bool> {
    ESYS_TR loaded = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(connection.ctx(), primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &blobs.private_area, &blobs.public_area, &loaded);
    if (rc == TSS2_RC_SUCCESS) {
      // The load is only a test: wrapping the handle in a Transient flushes the key again as soon
      // as the lambda returns.
      esys::Transient flushed(connection.ctx(), loaded);
      return true;
    }
    if (is_foreign_private_area(rc)) return false;
    return unexpected(esys::tss_status(rc));
  });
}

// Size in bytes of a coordinate and the blob magic of an ECC curve, as the
// platform provider reports them.
struct CurveInfo {
  std::uint32_t magic;
  std::uint32_t size;
};
// The sizes are the curves' coordinate lengths in whole bytes: 32, 48, and 66 for the 521-bit
// curve rounded up. Any other curve cannot be exported.
std::optional<CurveInfo> curve_info(TPMI_ECC_CURVE curve) {
  switch (curve) {
    case TPM2_ECC_NIST_P256: return CurveInfo{kEccP256PublicMagic, 32};
    case TPM2_ECC_NIST_P384: return CurveInfo{0x33534345, 48};
    case TPM2_ECC_NIST_P521: return CurveInfo{0x35534345, 66};
    default: return std::nullopt;
  }
}

// Little-endian, the byte order of the blob's header fields; for example, 32 is written as 20 00
// 00 00.
void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Big-endian bytes left-padded with zeros to `size`.
void put_padded(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t length,
                std::size_t size) {
  if (length > size) {  // never from a TPM; keep the low-order bytes
    bytes += length - size;
    length = size;
  }
  // Pads on the left, e.g. a 31-byte x coordinate on P-256 gets one leading zero so that every
  // coordinate takes exactly 32 bytes.
  out.insert(out.end(), size - length, 0);
  out.insert(out.end(), bytes, bytes + length);
}

// For ECC, builds a header of the curve's magic and coordinate size, followed by x and y, each
// padded to that size. For RSA, builds a six-field header followed by the exponent and the
// modulus, both big-endian.
TpmResult<std::vector<std::uint8_t>> public_blob(const TPMT_PUBLIC& area, PublicBlobType type) {
  std::vector<std::uint8_t> blob;
  if (type == PublicBlobType::EccPublic) {
    if (area.type != TPM2_ALG_ECC) return unexpected(invalid("not an ECC key"));
    auto curve = curve_info(area.parameters.eccDetail.curveID);
    if (!curve) return unexpected(invalid("unsupported ECC curve"));
    put_u32le(blob, curve->magic);
    put_u32le(blob, curve->size);
    const auto& point = area.unique.ecc;
    put_padded(blob, point.x.buffer, point.x.size, curve->size);
    put_padded(blob, point.y.buffer, point.y.size, curve->size);
    return blob;
  }
  // Any requested type other than EccPublic takes the RSA path.
  if (area.type != TPM2_ALG_RSA) return unexpected(invalid("not an RSA key"));
  std::uint32_t exponent = area.parameters.rsaDetail.exponent;
  if (exponent == 0) exponent = 65537;  // the TPM's way of writing the default
  std::vector<std::uint8_t> exponent_bytes;
  // Drops leading zero bytes: 65537 (0x00010001) gives the three bytes 01 00 01, and that count,
  // 3, goes into the header.
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = static_cast<std::uint8_t>(exponent >> shift);
    if (byte != 0 || !exponent_bytes.empty()) exponent_bytes.push_back(byte);
  }
  const auto& modulus = area.unique.rsa;
  put_u32le(blob, kRsaPublicMagic);
  put_u32le(blob, area.parameters.rsaDetail.keyBits);
  put_u32le(blob, static_cast<std::uint32_t>(exponent_bytes.size()));
  put_u32le(blob, modulus.size);
  // The last two header fields are written as zero, and nothing follows the modulus.
  put_u32le(blob, 0);
  put_u32le(blob, 0);
  blob.insert(blob.end(), exponent_bytes.begin(), exponent_bytes.end());
  blob.insert(blob.end(), modulus.buffer, modulus.buffer + modulus.size);
  return blob;
}

std::optional<TPMI_ALG_HASH> hash_by_name(std::string_view name) {
  if (name == "SHA256") return TPM2_ALG_SHA256;
  if (name == "SHA384") return TPM2_ALG_SHA384;
  if (name == "SHA512") return TPM2_ALG_SHA512;
  return std::nullopt;
}

// The digest length alone picks the hash: 32, 48 or 64 bytes give SHA-256, SHA-384 or SHA-512.
std::optional<TPMI_ALG_HASH> hash_by_size(std::size_t size) {
  switch (size) {
    case 32: return TPM2_ALG_SHA256;
    case 48: return TPM2_ALG_SHA384;
    case 64: return TPM2_ALG_SHA512;
    default: return std::nullopt;
  }
}

// The signing scheme for a key and the caller's padding choice, checked
// before any TPM call.
TpmResult<TPMT_SIG_SCHEME> signing_scheme(const TPMT_PUBLIC& area, const Pkcs1PaddingInfo* padding,
                                          std::size_t hash_size, std::uint32_t flags) {
  TPMT_SIG_SCHEME scheme{};
  if (area.type == TPM2_ALG_ECC) {
    // ECDSA takes no padding, so passing either a padding struct or the PKCS #1 flag is an error.
    if (padding != nullptr || (flags & kPkcs1PaddingFlag) != 0) {
      return unexpected(invalid("padding is not valid for an ECC key"));
    }
    auto hash = hash_by_size(hash_size);
    if (!hash) return unexpected(invalid("unsupported hash length"));
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = *hash;
    return scheme;
  }
  if (area.type == TPM2_ALG_RSA) {
    // An RSA key signs only with RSASSA, so both the padding struct and the flag are required.
    if (padding == nullptr || (flags & kPkcs1PaddingFlag) == 0) {
      return unexpected(invalid("an RSA key needs PKCS #1 padding information"));
    }
    auto hash = hash_by_name(padding->hash_name);
    // The named hash must match the digest's length; for example, SHA384 with a 32-byte hash is
    // refused before the TPM is asked.
    if (!hash || hash_by_size(hash_size) != hash) return unexpected(invalid("unsupported hash"));
    scheme.scheme = TPM2_ALG_RSASSA;
    scheme.details.rsassa.hashAlg = *hash;
    return scheme;
  }
  return unexpected(invalid("unsupported key type"));
}

// Length of the raw signature: for ECC, r and s each padded to the coordinate size (64 bytes on
// P-256); for RSA, the modulus length in bytes (256 for 2048 bits). An unknown curve gives 0.
std::size_t signature_size(const TPMT_PUBLIC& area) {
  if (area.type == TPM2_ALG_ECC) {
    auto curve = curve_info(area.parameters.eccDetail.curveID);
    return curve ? 2 * curve->size : 0;
  }
  return area.parameters.rsaDetail.keyBits / 8;
}

}  // namespace

// One storage layer for the whole process, built on first use; a function-local static's
// construction is thread-safe.
KeyStorageLayer& system_key_storage() {
  static EsysKeyStorage layer;
  return layer;
}

TpmResult<TpmProviderHandle> EsysKeyStorage::open_provider() {
  std::filesystem::path folder;
  // folder_ and tcti_, when set, take the place of the default folder and the configured TCTI.
  if (folder_) {
    folder = *folder_;
  } else {
    auto found = default_provider_folder();
    if (!found) return unexpected(std::move(found).error());
    folder = std::move(*found);
  }
  std::string tcti = tcti_ ? *tcti_ : esys::configured_tcti();
  {
    // Probe: the provider opens only when a TPM answers at the TCTI.
    std::lock_guard lock(esys::connection_lock());
    auto connection = esys::Connection::open(tcti);
    if (!connection) return unexpected(std::move(connection).error());
  }
  return TpmProviderHandle(std::make_unique<EsysProvider>(std::move(tcti), std::move(folder)));
}

TpmResult<std::vector<std::string>> EsysKeyStorage::enumerate_keys(TpmProviderObject& object) {
  auto provider = as_provider(object);
  if (!provider) return unexpected(std::move(provider).error());
  return (*provider)->folder.list();
}

// The key's file is read once, here. The returned handle is already finalized and keeps the blobs
// it read, whatever later happens to the file.
TpmResult<TpmKeyHandle> EsysKeyStorage::open_key(TpmProviderObject& object, std::string_view name,
                                                 std::uint32_t /*flags: no user interface here*/) {
  auto provider = as_provider(object);
  if (!provider) return unexpected(std::move(provider).error());
  auto blobs = (*provider)->folder.read(name);
  if (!blobs) return unexpected(std::move(blobs).error());
  auto key = std::make_unique<EsysKey>(**provider, std::string(name));
  key->blobs = std::move(*blobs);
  return TpmKeyHandle(std::move(key));
}

// Only reserves the name: nothing is written and the TPM creates nothing until finalize_key, so
// the returned key has no blobs.
TpmResult<TpmKeyHandle> EsysKeyStorage::create_persisted_key(TpmProviderObject& object,
                                                             std::string_view name) {
  auto provider = as_provider(object);
  if (!provider) return unexpected(std::move(provider).error());
  auto present = (*provider)->folder.exists(name);
  if (!present) return unexpected(std::move(present).error());
  auto key = std::make_unique<EsysKey>(**provider, std::string(name));
  if (*present) {
    // Only a well-formed file that provably cannot load here may be replaced;
    // anything else keeps the name taken.
    auto blobs = (*provider)->folder.read(name);
    // A file that exists but cannot be read counts as taken, and the result is EEXIST rather than
    // the read error.
    if (!blobs) return unexpected(esys::errno_status(EEXIST));
    // Errors from loads_here, such as no TPM or full memory, are passed on, since they do not
    // prove that the file belongs to another TPM.
    auto here = loads_here(key->tcti, key->folder, *blobs);
    if (!here) return unexpected(std::move(here).error());
    // A file that loads here belongs to a live key of this TPM, so the name stays taken.
    if (*here) return unexpected(esys::errno_status(EEXIST));
    key->replaces_stale_file = true;
  }
  return TpmKeyHandle(std::move(key));
}

TpmResult<void> EsysKeyStorage::set_usage_auth(TpmKeyObject& object, std::span<const std::uint8_t> auth) {
  auto key = as_key(object);
  if (!key) return unexpected(std::move(key).error());
  // nameAlg SHA-256 limits an authorization value to 32 bytes.
  if (auth.size() > 32) return unexpected(invalid("usage authorization longer than 32 bytes"));
  (*key)->auth = SecretBuffer(auth);
  return {};
}

TpmResult<void> EsysKeyStorage::finalize_key(TpmKeyObject& object) {
  auto found = as_key(object);
  if (!found) return unexpected(std::move(found).error());
  EsysKey& key = **found;
  // Finalizing twice is refused; a key from open_key counts as already finalized.
  if (key.blobs) return unexpected(invalid("key is already finalized"));
  auto created = with_tpm(key.tcti, key.folder, [&](esys::Connection& connection,
                                        esys::Transient& primary) -> TpmResult<TpmKeyBlobs> {
    // Parameter encryption keeps the new key's authorization off the bus.
    auto session = esys::start_salted_session(connection, primary.get(), TPMA_SESSION_DECRYPT);
    if (!session) return unexpected(std::move(session).error());
    TPM2B_SENSITIVE_CREATE sensitive{};
    {
      // The AuthValue lives only inside this block, and the copy in sensitive is wiped right after
      // Esys_Create.
      esys::AuthValue auth(key.auth.bytes());
      sensitive.sensitive.userAuth = auth.get();
    }
    // Every key made here comes from this one template; finalize_key offers no other.
    TPM2B_PUBLIC in_public = esys::ecc_signing_key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_Create(connection.ctx(), primary.get(), session->get(), ESYS_TR_NONE,
                             ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, &out_private,
                             &out_public, &creation_data, &creation_hash, &ticket);
    // Wiped whether or not the call succeeded, and before any return.
    secure_zero(&sensitive, sizeof sensitive);
    TpmKeyBlobs blobs;
    // The outputs are copied into blobs only on success, and they are freed on both paths.
    if (rc == TSS2_RC_SUCCESS) {
      blobs.public_area = *out_public;
      blobs.private_area = *out_private;
    }
    Esys_Free(out_private);
    Esys_Free(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);
    if (rc != TSS2_RC_SUCCESS) return unexpected(esys::tss_status(rc));
    return blobs;
  });
  if (!created) return unexpected(std::move(created).error());
  // The file is written only after the TPM call succeeded, which keeps with_tpm's retry safe. A
  // stale file is replaced; otherwise write_new creates the file.
  auto written = key.replaces_stale_file ? key.folder.replace(key.name, *created)
                                         : key.folder.write_new(key.name, *created);
  // If writing fails, blobs stay empty and the key remains pending, so finalize_key can be called
  // again.
  if (!written) return written;
  // Setting blobs last means the key counts as finalized only once its file exists.
  key.blobs = std::move(*created);
  return {};
}

TpmResult<std::size_t> EsysKeyStorage::export_key(TpmKeyObject& object, PublicBlobType type,
                                                  std::span<std::uint8_t> out) {
  auto key = as_key(object);
  if (!key) return unexpected(std::move(key).error());
  auto blobs = finalized(**key);
  if (!blobs) return unexpected(std::move(blobs).error());
  auto blob = public_blob((*blobs)->public_area.publicArea, type);
  if (!blob) return unexpected(std::move(blob).error());
  // An empty output span asks only for the size, so a caller can call once to learn the length and
  // again with a buffer at least that large.
  if (out.empty()) return blob->size();
  if (out.size() < blob->size()) return unexpected(invalid("output buffer too small"));
  std::memcpy(out.data(), blob->data(), blob->size());
  return blob->size();
}

TpmResult<std::size_t> EsysKeyStorage::sign_hash(TpmKeyObject& object, const Pkcs1PaddingInfo* padding,
                                                 std::span<const std::uint8_t> hash,
                                                 std::span<std::uint8_t> out, std::uint32_t flags) {
  auto found = as_key(object);
  if (!found) return unexpected(std::move(found).error());
  EsysKey& key = **found;
  auto blobs = finalized(key);
  if (!blobs) return unexpected(std::move(blobs).error());
  const TPMT_PUBLIC& area = (*blobs)->public_area.publicArea;
  // The scheme and the size are checked before any connection opens, so bad arguments or a size
  // query never reach the TPM.
  auto scheme = signing_scheme(area, padding, hash.size(), flags);
  if (!scheme) return unexpected(std::move(scheme).error());
  const std::size_t size = signature_size(area);
  if (out.empty()) return size;
  if (out.size() < size) return unexpected(invalid("output buffer too small"));

  return with_tpm(key.tcti, key.folder, [&](esys::Connection& connection,
                                esys::Transient& primary) -> TpmResult<std::size_t> {
    // One salted session authorizes both the Load under the primary and the Sign with the key's
    // authorization.
    auto session = esys::start_salted_session(connection, primary.get(), 0);
    if (!session) return unexpected(std::move(session).error());
    ESYS_TR loaded = ESYS_TR_NONE;
    TSS2_RC rc = Esys_Load(connection.ctx(), primary.get(), session->get(), ESYS_TR_NONE, ESYS_TR_NONE,
                           &(*blobs)->private_area, &(*blobs)->public_area, &loaded);
    if (rc != TSS2_RC_SUCCESS) return unexpected(esys::tss_status(rc));
    // Wrapped right after the load succeeds, so the key is flushed when the lambda returns,
    // whichever path it takes.
    esys::Transient signing_key(connection.ctx(), loaded);
    {
      esys::AuthValue auth(key.auth.bytes());
      // The library keeps its own copy of the authorization for the Sign, so the AuthValue can end
      // with this block.
      rc = Esys_TR_SetAuth(connection.ctx(), loaded, &auth.get());
    }
    if (rc != TSS2_RC_SUCCESS) return unexpected(esys::tss_status(rc));
    TPM2B_DIGEST digest{};
    if (hash.size() > sizeof digest.buffer) return unexpected(invalid("hash too long"));
    digest.size = static_cast<UINT16>(hash.size());
    std::memcpy(digest.buffer, hash.data(), hash.size());
    TPMT_TK_HASHCHECK validation{};
    // A null-hierarchy hash-check ticket lets the TPM sign a digest it did not compute itself.
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    rc = Esys_Sign(connection.ctx(), loaded, session->get(), ESYS_TR_NONE, ESYS_TR_NONE, &digest,
                   &*scheme, &validation, &signature);
    {
      // Overwrite the library's copy of the authorization before the object goes.
      TPM2B_AUTH zeros{};
      // The size is set to the full buffer so that every byte of the library's stored copy is
      // overwritten with zeros.
      zeros.size = sizeof zeros.buffer;
      (void)Esys_TR_SetAuth(connection.ctx(), loaded, &zeros);
    }
    // Checked only after the wipe, so the authorization is cleared on failure too.
    if (rc != TSS2_RC_SUCCESS) return unexpected(esys::tss_status(rc));
    std::vector<std::uint8_t> raw;
    if (area.type == TPM2_ALG_ECC) {
      // ECDSA output becomes r followed by s, each padded to half the size, e.g. 32 + 32 bytes on
      // P-256.
      const std::size_t half = size / 2;
      const auto& ecdsa = signature->signature.ecdsa;
      put_padded(raw, ecdsa.signatureR.buffer, ecdsa.signatureR.size, half);
      put_padded(raw, ecdsa.signatureS.buffer, ecdsa.signatureS.size, half);
    } else {
      const auto& rsa = signature->signature.rsassa.sig;
      raw.assign(rsa.buffer, rsa.buffer + rsa.size);
    }
    Esys_Free(signature);
    // The RSA signature's length comes from the TPM rather than from keyBits / 8, so the copy is
    // bounded again here.
    if (raw.size() > out.size()) return unexpected(invalid("output buffer too small"));
    std::memcpy(out.data(), raw.data(), raw.size());
    return raw.size();
  });
}

// Removes only the key file; with_tpm leaves nothing of a key loaded between operations. A pending
// key has no file yet and is refused.
TpmResult<void> EsysKeyStorage::delete_key(TpmKeyObject& object) {
  auto key = as_key(object);
  if (!key) return unexpected(std::move(key).error());
  if (!(*key)->blobs) return unexpected(invalid("key is not finalized"));
  return (*key)->folder.remove((*key)->name);
}

TpmResult<std::string> EsysKeyStorage::set_aside_key(TpmProviderObject& object, std::string_view name) {
  auto provider = as_provider(object);
  if (!provider) return unexpected(std::move(provider).error());
  auto moved = (*provider)->folder.set_aside(name);
  if (!moved) return unexpected(std::move(moved).error());
  // Returns the path that the folder moved the file to.
  return moved->string();
}

// Besides success there are three outcomes: damaged_file when the TPM refuses the file's own
// areas, missing with ENOENT when the file is wrapped for another TPM, and the plain error when
// nothing is learned about the file, such as when no TPM answers.
TpmResult<void> EsysKeyStorage::check_key_binding(TpmKeyObject& object) {
  auto key = as_key(object);
  if (!key) return unexpected(std::move(key).error());
  auto blobs = finalized(**key);
  if (!blobs) return unexpected(std::move(blobs).error());
  auto here = loads_here((*key)->tcti, (*key)->folder, **blobs);
  if (!here) {
    if (is_refused_key_area(here.error().code)) {
      // The path is made valid UTF-8 for the message, whatever bytes the file name holds.
      const std::string path = utf8_lossy(((*key)->folder.path() / (*key)->name).string());
      return unexpected(
          TpmStatus::damaged_file(here.error().code, "the TPM refuses to load it: " + here.error().message, path));
    }
    return unexpected(std::move(here).error());
  }
  if (!*here) return unexpected(TpmStatus::missing(ENOENT, "key belongs to another TPM"));
  return {};
}

TpmResult<std::string> EsysKeyStorage::quarantine_key_file(TpmProviderObject& object, std::string_view name) {
  auto provider = as_provider(object);
  if (!provider) return unexpected(std::move(provider).error());
  return (*provider)->folder.quarantine(name);
}

// This method has no error channel, so a provider object not made by this file gives an empty
// string.
std::string EsysKeyStorage::key_file_location(TpmProviderObject& object, std::string_view name) {
  auto provider = as_provider(object);
  if (!provider) return {};
  return utf8_lossy(((*provider)->folder.path() / std::string(name)).string());
}

// Needs no provider handle; if the default folder cannot be found, nothing is cleaned.
void EsysKeyStorage::remove_leftovers() {
  if (folder_) {
    KeyFolder(*folder_).remove_leftovers();
  } else if (auto found = default_provider_folder()) {
    KeyFolder(*found).remove_leftovers();
  }
}

TpmResult<TpmLockoutState> EsysKeyStorage::lockout_state() {
  const std::string tcti = tcti_ ? *tcti_ : esys::configured_tcti();
  std::lock_guard lock(esys::connection_lock());
  auto connection = esys::Connection::open(tcti);
  if (!connection) return unexpected(std::move(connection).error());
  // One read from TPM2_PT_PERMANENT (its inLockout bit) up to
  // TPM2_PT_LOCKOUT_INTERVAL: the TPM answers the properties it has, in order.
  constexpr UINT32 kFirst = TPM2_PT_PERMANENT;
  // Counts the property tags from TPM2_PT_PERMANENT to TPM2_PT_LOCKOUT_INTERVAL inclusive. The TPM
  // returns only the ones it has, so this one call covers all four read below.
  constexpr UINT32 kCount = TPM2_PT_LOCKOUT_INTERVAL - TPM2_PT_PERMANENT + 1;
  TPMS_CAPABILITY_DATA* data = nullptr;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = Esys_GetCapability((*connection)->ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, kFirst, kCount, &more, &data);
  if (rc != TSS2_RC_SUCCESS) return unexpected(esys::tss_status(rc));
  TpmLockoutState state;
  bool has_counter = false;
  bool has_max = false;
  const TPML_TAGGED_TPM_PROPERTY& properties = data->data.tpmProperties;
  // Also bounded by the array's capacity, so a count larger than it cannot read past the list.
  for (UINT32 i = 0; i < properties.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
    const TPMS_TAGGED_PROPERTY& property = properties.tpmProperty[i];
    switch (property.property) {
      case TPM2_PT_PERMANENT: state.in_lockout = (property.value & TPMA_PERMANENT_INLOCKOUT) != 0; break;
      case TPM2_PT_LOCKOUT_COUNTER: state.failures = property.value; has_counter = true; break;
      case TPM2_PT_MAX_AUTH_FAIL: state.max_failures = property.value; has_max = true; break;
      case TPM2_PT_LOCKOUT_INTERVAL: state.interval_seconds = property.value; break;
      default: break;
    }
  }
  Esys_Free(data);
  // The counter and the limit must both be reported; in_lockout and interval_seconds keep
  // TpmLockoutState's initial values if they are absent.
  if (!has_counter || !has_max) return unexpected(invalid("the TPM did not report its lockout counter"));
  return state;
}

TpmResult<void> EsysKeyStorage::random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // With no flags, getrandom blocks until the kernel pool is ready and may return fewer bytes
    // than asked, so the loop continues from where it stopped.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is retried rather than reported.
      if (errno == EINTR) continue;
      return unexpected(esys::errno_status(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

TpmResult<void> EsysKeyStorage::fallback_random_bytes(std::span<std::uint8_t> out) {
  // Reads /dev/urandom in a loop because a read can return fewer bytes than asked.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(esys::errno_status(errno));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before the buffer is full is reported as EIO; the descriptor is closed on
      // every path.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return unexpected(esys::errno_status(error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace vorlind::platform
