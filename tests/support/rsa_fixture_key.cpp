/*
 * Creates an RSA-2048 key under the TPM's storage primary and saves its public and private areas
 * as a key file in the provider folder. The TPM work runs in an inner scope while holding the
 * shared ESYS connection lock. Only after that scope closes does the blobs object go to
 * KeyFolder::write_new, so the file write happens without the lock. Every failure becomes a
 * std::runtime_error tagged with the step that failed.
 */
#include "tests/support/rsa_fixture_key.h"

#include <stdexcept>

#include "platform/tpm/esys_support.h"
#include "platform/tpm/key_file.h"

namespace vorlind::testing {

namespace esys = platform::esys;

void write_rsa_fixture_key(const std::string& tcti, const std::filesystem::path& provider_folder,
                           std::string_view name, std::span<const std::uint8_t> auth) {
  platform::TpmKeyBlobs blobs;
  {
    // Serializes this TPM work with other users of the same lock; it is released at the closing
    // brace, before the file is written.
    std::lock_guard lock(esys::connection_lock());
    auto connection = esys::Connection::open(tcti);
    if (!connection) throw std::runtime_error("TPM: " + connection.error().message);
    auto primary = esys::load_storage_primary(**connection, tcti);
    if (!primary) throw std::runtime_error("primary: " + primary.error().message);
    // With TPMA_SESSION_DECRYPT the salted session encrypts the first command parameter, here the
    // sensitive area carrying the auth value.
    auto session = esys::start_salted_session(**connection, primary->get(), TPMA_SESSION_DECRYPT);
    if (!session) throw std::runtime_error("session: " + session.error().message);

    TPM2B_PUBLIC in_public{};
    in_public.publicArea.type = TPM2_ALG_RSA;
    in_public.publicArea.nameAlg = TPM2_ALG_SHA256;
    // The key is generated inside the TPM, cannot be duplicated away from this TPM or parent, and
    // is authorized by its auth value.
    in_public.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                            TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                            TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT;
    auto& rsa = in_public.publicArea.parameters.rsaDetail;
    // No symmetric algorithm and no fixed scheme make this an unrestricted key whose scheme is
    // picked at use time; exponent 0 selects the TPM default exponent.
    rsa.symmetric.algorithm = TPM2_ALG_NULL;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = 2048;
    rsa.exponent = 0;
    TPM2B_SENSITIVE_CREATE sensitive{};
    esys::AuthValue value(auth);
    sensitive.sensitive.userAuth = value.get();
    // Empty outside info and PCR selection: the creation data binds nothing extra.
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_Create((*connection)->ctx(), primary->get(), session->get(), ESYS_TR_NONE,
                             ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, &out_private,
                             &out_public, &creation_data, &creation_hash, &ticket);
    // Copies the results out before the Esys_Free calls below release them; on failure the
    // pointers stay null.
    if (rc == TSS2_RC_SUCCESS) {
      blobs.public_area = *out_public;
      blobs.private_area = *out_private;
    }
    Esys_Free(out_private);
    Esys_Free(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);
    // Thrown only after all outputs are freed, so no ESYS allocation leaks on the error path.
    if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("create RSA key: " + esys::tss_status(rc).message);
  }
  auto written = platform::KeyFolder(provider_folder).write_new(name, blobs);
  if (!written) throw std::runtime_error("write RSA key file: " + written.error().message);
}

}  // namespace vorlind::testing
