#pragma once
// Small RAII pieces over tpm2-tss ESAPI shared by the TPM layer and the test
// tree: one TPM connection, loaded objects and sessions that are flushed when
// dropped, the storage primary, salted HMAC sessions, and the one place that
// turns a TSS return code into a TpmStatus.
#include <tss2/tss2_esys.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tpm/tpm_layer.h"

namespace vorlind::platform::esys {

// Sets TSS2_LOG=all+NONE once, before the library first logs, so it prints
// nothing on our standard error.
void silence_library_logging();

// The status of a failed TSS call: Tss2_RC_Decode's text and the code.
TpmStatus tss_status(TSS2_RC rc);
// The status of a failed system call: strerror's text and errno.
TpmStatus errno_status(int error_number);
// The same for a call on a file, which it names.
TpmStatus file_status(int error_number, const std::filesystem::path& path);

// The TCTI configuration of this process: VORLIND_TCTI, or empty for the TCTI
// loader's default (/dev/tpmrm0 on a real machine), resolved once per process.
std::string configured_tcti();

// One way of reaching a TPM: a TCTI module and its configuration (empty: the
// module's own default).
struct TctiCandidate {
  std::string module;
  std::string conf;
};

// The TCTI loader's default, in the loader's own order (tpm2-tss tctildr-dl.c:
// the "default" module, tabrmd, /dev/tpmrm0, /dev/tpm0, swtpm, mssim). The
// first one that initialises is the TPM the loader would use.
const std::vector<TctiCandidate>& loader_default_tctis();

// Initialises the first candidate that answers, as the loader does for its
// default, but resolves the modules once and keeps them loaded, and remembers
// the choice: the next connection tries it directly, and a choice that stops
// answering is forgotten and the candidates are tried again in order.
class TctiChooser {
 public:
  explicit TctiChooser(std::vector<TctiCandidate> candidates) : candidates_(std::move(candidates)) {}
  TctiChooser(const TctiChooser&) = delete;
  TctiChooser& operator=(const TctiChooser&) = delete;

  // TSS2_TCTI_RC_IO_ERROR (the loader's answer) when none initialises.
  TSS2_RC initialise(TSS2_TCTI_CONTEXT** context);
  // Index of the remembered candidate, if any.
  std::optional<std::size_t> chosen() const;

 private:
  TSS2_RC initialise_candidate(std::size_t index, TSS2_TCTI_CONTEXT** context) const;

  std::vector<TctiCandidate> candidates_;
  mutable std::mutex lock_;
  std::optional<std::size_t> chosen_;
};

// Serialises TPM connections of this process: swtpm serves one connection at
// a time, and the cached storage primary is shared.
std::mutex& connection_lock();

// One TCTI and ESYS context. Open it for one operation and drop it at the end.
class Connection {
 public:
  static TpmResult<std::unique_ptr<Connection>> open(const std::string& tcti);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ESYS_CONTEXT* ctx() const { return ctx_; }

 private:
  Connection() = default;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* ctx_ = nullptr;
};

// A loaded transient object or session, flushed from the TPM when dropped.
class Transient {
 public:
  Transient() = default;
  Transient(ESYS_CONTEXT* ctx, ESYS_TR handle) : ctx_(ctx), handle_(handle) {}
  ~Transient() { reset(); }
  Transient(Transient&& other) noexcept;
  Transient& operator=(Transient&& other) noexcept;
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;

  ESYS_TR get() const { return handle_; }
  explicit operator bool() const { return handle_ != ESYS_TR_NONE; }
  void reset();

 private:
  ESYS_CONTEXT* ctx_ = nullptr;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// An authorization value with its trailing zero bytes removed (the TPM drops
// them on its side too), wiped when dropped.
class AuthValue {
 public:
  explicit AuthValue(std::span<const std::uint8_t> bytes);
  ~AuthValue();
  AuthValue(const AuthValue&) = delete;
  AuthValue& operator=(const AuthValue&) = delete;
  const TPM2B_AUTH& get() const { return value_; }

 private:
  TPM2B_AUTH value_{};
};

// True for the TPM's answers that its object or session memory (or its
// handle space for them) is full.
bool is_tpm_memory_full(std::uint32_t code);

// True when `tcti` reaches the TPM through a resource manager (the kernel's
// /dev/tpmrm0, tpm2-abrmd). A resource manager flushes what a closed
// connection left and shows each connection only its own handles, so nothing
// of anyone else's can fill the TPM and nothing needs flushing from outside.
bool behind_resource_manager(const std::string& tcti);

// Whether a loaded object is one that this program loads: its storage
// primary, or a key of its provider folder.
using OwnObjectTest = std::function<bool(const TPMT_PUBLIC& loaded)>;

// Frees what is plainly stale after the TPM answered `code` (one of
// is_tpm_memory_full's), on a connection that has loaded nothing yet; the
// number of handles flushed. Without a resource manager (swtpm, /dev/tpm0)
// the TPM serves one connection at a time and keeps whatever a finished
// connection left loaded:
// - Transient objects (object memory full): only those `is_own` recognises.
//   This program flushes every object it loads before its connection ends, so
//   one of its objects found loaded now was left by a process of it that was
//   killed. Other programs' objects stay: a program may load an object and
//   use it by its handle in later connections (tpm2-tools do so).
// - Loaded sessions (session memory full): all of them. A session's secrets
//   live only in the client context that started it, and a client that keeps
//   a session across connections saves its context (tpm2_startauthsession
//   does); one still loaded when a new connection starts belongs to a client
//   that ended without flushing it, and nobody can use it again.
// - Saved sessions (every session handle taken): one of them, and only when
//   no loaded session could be freed instead. A saved session can belong to a
//   live client that will load it again, but it can also belong to a killed
//   one, and then only flushing it ever frees it; with every handle taken no
//   program can start a session at all, so the TPM stays unusable for
//   everyone until some are flushed. One is the fewest that lets this
//   operation run; its owner, if alive, gets a clear error when it loads the
//   context and can start another session.
// Never called for a TPM behind a resource manager.
std::size_t flush_stale_handles(Connection& connection, std::uint32_t code, const OwnObjectTest& is_own);

// The TPM's wire form of a public area, for comparing two of them.
std::vector<std::uint8_t> marshal_public(const TPMT_PUBLIC& area);

// Whether `loaded` is an object made from storage_primary_template (any
// TPM's: only its unique public point differs).
bool is_storage_primary(const TPMT_PUBLIC& loaded);

// The TCG ECC P-256 storage-root-key template (owner hierarchy).
TPM2B_PUBLIC storage_primary_template();
// The template of a user or policy key: ECC NIST P-256, signing, not
// restricted, userWithAuth, fixedTPM, fixedParent, sensitiveDataOrigin,
// dictionary-attack protected, nameAlg SHA-256.
TPM2B_PUBLIC ecc_signing_key_template();

// The storage primary, loaded for this connection. The same template and seed
// always give the same key; a saved context of it is kept per TCTI for the
// life of the process and reloaded, which is much cheaper than recreating it.
// Hold connection_lock() while using it.
TpmResult<Transient> load_storage_primary(Connection& connection, const std::string& tcti);

// An HMAC session salted with the storage primary (AES-128-CFB parameter
// encryption available through `attributes`, e.g. TPMA_SESSION_DECRYPT).
TpmResult<Transient> start_salted_session(Connection& connection, ESYS_TR primary,
                                          TPMA_SESSION attributes);

}  // namespace vorlind::platform::esys
