// One signature with a user key, two ways, on the same swtpm and key:
//  - the full flow the key store runs per request (open the provider, open the
//    key, derive the PIN, export the public blob, sign: a fresh TPM connection,
//    the storage primary, a salted session, load, sign, flush);
//  - the minimal ESAPI sequence on a connection and primary kept open: load,
//    sign under an authorization session, flush.
// Prints both per-signature times and their ratio, and the cost of the
// lockout check a request makes before its prompt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/tpm/esys_support.h"
#include "platform/tpm/key_file.h"
#include "tests/support/swtpm.h"
#include "tests/support/temp_dir.h"
#include "tpm/cng_keys.h"
#include "tpm/user_key_flows.h"

namespace {

using namespace vorlind;
namespace esys = platform::esys;
using Clock = std::chrono::steady_clock;

// The full flow and the minimal signers both use this PIN. The minimal path's authorization is
// derived from it through the same KDF, so the two paths sign under the same key auth.
constexpr std::string_view kPin = "benchmark pin";

// Any step that fails ends the process with exit code 1, so a partly failed path never produces a
// timing.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// The minimal sequence, with the connection and the primary set up once.
class MinimalSigner {
 public:
  // Opens the connection and loads the storage primary once, here, so that each sign_once call
  // times only the session start, load, sign and the two flushes. A failure at either step ends
  // the run through fail.
  MinimalSigner(const std::string& tcti, const platform::TpmKeyBlobs& blobs, const SecretBuffer& auth,
                bool salted)
      : blobs_(blobs), auth_(auth), salted_(salted) {
    auto connection = esys::Connection::open(tcti);
    if (!connection) fail("connect: " + connection.error().message);
    connection_ = std::move(*connection);
    auto primary = esys::load_storage_primary(*connection_, tcti + "#bench");
    if (!primary) fail("primary: " + primary.error().message);
    primary_ = std::move(*primary);
  }

  void sign_once(const std::uint8_t (&digest)[32]) {
    ESYS_CONTEXT* ctx = connection_->ctx();
    TPMT_SYM_DEF symmetric{};
    symmetric.algorithm = TPM2_ALG_AES;
    symmetric.keyBits.aes = 128;
    symmetric.mode.aes = TPM2_ALG_CFB;
    ESYS_TR session = ESYS_TR_NONE;
    // With salted set, the storage primary is passed as the session's tpmKey, so the session
    // secret is encrypted to it; otherwise the session is neither salted nor bound. AES-128 in CFB
    // mode is the session's symmetric algorithm for parameter encryption, and SHA-256 is its HMAC
    // hash.
    check(Esys_StartAuthSession(ctx, salted_ ? primary_.get() : ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric, TPM2_ALG_SHA256,
                                &session),
          "session");
    ESYS_TR key = ESYS_TR_NONE;
    check(Esys_Load(ctx, primary_.get(), session, ESYS_TR_NONE, ESYS_TR_NONE, &blobs_.private_area,
                    &blobs_.public_area, &key),
          "load");
    // The key's auth value must be set on its ESYS_TR before Esys_Sign, because the HMAC session
    // proves it on the sign call.
    esys::AuthValue auth(auth_.bytes());
    check(Esys_TR_SetAuth(ctx, key, &auth.get()), "auth");
    // A 32-byte SHA-256-sized digest is signed directly. No hashing is timed on this path, whereas
    // the full flow receives 256 bytes of data.
    TPM2B_DIGEST in{};
    in.size = 32;
    std::copy(std::begin(digest), std::end(digest), in.buffer);
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    // A NULL-hierarchy hashcheck ticket is the form TPM2_Sign accepts when the digest was not
    // hashed by the TPM.
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* signature = nullptr;
    check(Esys_Sign(ctx, key, session, ESYS_TR_NONE, ESYS_TR_NONE, &in, &scheme, &validation, &signature), "sign");
    // The signature only has to be produced; it is released at once since nothing checks it.
    Esys_Free(signature);
    // Both the key and the session are flushed on every call. This leaves the TPM's transient
    // object and session slots empty, so repeated calls do not exhaust them.
    check(Esys_FlushContext(ctx, key), "flush key");
    check(Esys_FlushContext(ctx, session), "flush session");
  }

 private:
  static void check(TSS2_RC rc, const char* step) {
    if (rc != TSS2_RC_SUCCESS) fail(std::string(step) + ": " + esys::tss_status(rc).message);
  }

  platform::TpmKeyBlobs blobs_;
  SecretBuffer auth_;
  bool salted_;
  std::unique_ptr<esys::Connection> connection_;
  esys::Transient primary_;
};

// Times `iterations` calls together and divides. For example, 50 calls taking 100 ms in total give
// 2.0 ms per call.
template <typename F>
double per_call_ms(int iterations, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the number of signatures per path; without it, 200.
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  vorlind::testing::Swtpm tpm;
  vorlind::testing::IsolatedHome home;
  vorlind::testing::ScopedEnv env;
  // The TCTI of this swtpm is exported as VORLIND_TCTI before the key storage layer is fetched and
  // the key is created.
  env.set("VORLIND_TCTI", tpm.tcti());
  auto& layer = platform::system_key_storage();

  PinKdfConfig kdf;
  if (!fill_os_random(layer, kdf.salt)) fail("random");
  // The callback handed to key creation reports success for every call it receives.
  auto created = create_user_tpm_key(layer, kPin, kdf, [](const std::string&, const Bytes&) {
    return StoreResult<void>();
  });
  if (!created) fail(format_store_error(created.error()));
  auto folder = platform::default_provider_folder();
  if (!folder) fail("provider folder");
  // The key's blobs are read back from the provider folder, so the minimal signers load the very
  // key the full flow uses.
  auto blobs = platform::KeyFolder(*folder).read(created->id);
  if (!blobs) fail("key file");
  auto auth = key_pin_digest(kPin, kdf);
  if (!auth) fail("digest");

  // The full flow signs 256 bytes of data. The minimal path signs a fixed digest whose first three
  // bytes are 1, 2, 3 and the rest zero.
  const Bytes data(256, 0x5a);
  const std::uint8_t digest[32] = {1, 2, 3};
  auto full = [&] {
    auto signature = sign_with_user_key(layer, created->id, data, kPin, kdf, 0);
    if (!signature) fail(format_store_error(signature.error()));
  };

  // Warm up both paths, then alternate blocks so drift hits both alike.
  full();
  double full_ms = 0, minimal_ms = 0, unsalted_ms = 0;
  // Each of the 4 blocks runs iterations / blocks calls per path. With 200 iterations that is 50
  // calls a block and 200 calls in all.
  const int blocks = 4;
  for (int block = 0; block < blocks; ++block) {
    full_ms += per_call_ms(iterations / blocks, full);
    {
      // The lock is held only while the two minimal signers exist and run. It is released before
      // the next block's full-flow calls.
      std::lock_guard lock(esys::connection_lock());
      MinimalSigner salted(tpm.tcti(), *blobs, *auth, true);
      // One untimed call per signer warms its path before the timed loop.
      salted.sign_once(digest);
      minimal_ms += per_call_ms(iterations / blocks, [&] { salted.sign_once(digest); });
      MinimalSigner unsalted(tpm.tcti(), *blobs, *auth, false);
      unsalted.sign_once(digest);
      unsalted_ms += per_call_ms(iterations / blocks, [&] { unsalted.sign_once(digest); });
    }
  }
  // Where the full flow's time goes, step by step.
  double open_ms = 0, key_ms = 0, pin_ms = 0, export_ms = 0, sign_ms = 0, connect_ms = 0, primary_ms = 0;
  // The step breakdown runs a quarter as many rounds as the signature runs, for example 50 for
  // 200.
  const int steps = iterations / 4;
  for (int i = 0; i < steps; ++i) {
    auto t0 = Clock::now();
    // t0 to t5 bracket the five stages of a full-flow request, each run and timed separately.
    auto provider = open_provider(layer);
    auto t1 = Clock::now();
    auto key = open_cng_key(*provider, created->id, kUserKeyOpenFlags);
    auto t2 = Clock::now();
    if (!derive_key_pin(*key, kPin, kdf)) fail("pin");
    auto t3 = Clock::now();
    if (!export_public_blob(*key)) fail("export");
    auto t4 = Clock::now();
    if (!sign_ecdsa(*key, data)) fail("sign");
    auto t5 = Clock::now();
    {
      // Opening a connection and loading the storage primary are timed here on their own. This is
      // the set-up that MinimalSigner pays once and the full flow's sign step pays per request.
      // Both objects go out of scope at the end of the block.
      std::lock_guard lock(esys::connection_lock());
      auto c0 = Clock::now();
      auto connection = esys::Connection::open(tpm.tcti());
      auto c1 = Clock::now();
      auto primary = esys::load_storage_primary(**connection, tpm.tcti());
      auto c2 = Clock::now();
      connect_ms += std::chrono::duration<double, std::milli>(c1 - c0).count();
      primary_ms += std::chrono::duration<double, std::milli>(c2 - c1).count();
    }
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    open_ms += ms(t0, t1);
    key_ms += ms(t1, t2);
    pin_ms += ms(t2, t3);
    export_ms += ms(t3, t4);
    sign_ms += ms(t4, t5);
  }
  std::printf("full flow steps (ms): open provider %.3f, open key %.3f, PIN %.3f, export %.3f, sign %.3f\n",
              open_ms / steps, key_ms / steps, pin_ms / steps, export_ms / steps, sign_ms / steps);
  std::printf("inside sign (ms): connect %.3f, storage primary %.3f\n", connect_ms / steps, primary_ms / steps);

  // The dictionary-attack read each request makes before its prompt (a
  // connection and one GetCapability), beside the signature it precedes.
  std::vector<double> lockout_samples;
  for (int i = 0; i < iterations; ++i) {
    // Each check is timed alone, giving one sample per request rather than an average, so the
    // median can be taken.
    lockout_samples.push_back(per_call_ms(1, [&] {
      if (!refuse_in_lockout(layer)) fail("the TPM reports a lockout");
    }));
  }
  // After sorting, the element at size / 2 is the median. For 200 samples that is index 100, the
  // upper middle one.
  std::sort(lockout_samples.begin(), lockout_samples.end());
  std::printf("lockout check before a prompt (median): %.3f ms per request\n",
              lockout_samples[lockout_samples.size() / 2]);

  // Each block added a per-call average, so dividing by the 4 blocks gives the mean per signature.
  full_ms /= blocks;
  minimal_ms /= blocks;
  unsalted_ms /= blocks;
  std::printf("signatures per path: %d\n", iterations);
  std::printf("full sign flow:                         %.3f ms per signature\n", full_ms);
  std::printf("minimal ESAPI (salted session):         %.3f ms per signature\n", minimal_ms);
  std::printf("minimal ESAPI (unsalted session):       %.3f ms per signature\n", unsalted_ms);
  // A ratio above 1 means the full flow is slower. The 1.30x target is only printed; the exit code
  // is 0 either way.
  std::printf("ratio full / minimal (salted):          %.2fx (target <= 1.30x)\n", full_ms / minimal_ms);
  std::printf("ratio full / minimal (unsalted):        %.2fx\n", full_ms / unsalted_ms);
  return 0;
}
