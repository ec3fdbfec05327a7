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

// The TCTI configuration of this process: VORLIND_TCTI, or empty for this
// machine's own TPM (machine_tpm_tctis()).
std::string configured_tcti();

// One way of reaching a TPM: a TCTI module and its configuration (empty: the
// module's own default).
struct TctiCandidate {
  std::string module;
  std::string conf;
};

// Why a candidate did not answer, in words for its user: `what` names it
// ("/dev/tpmrm0", "resource manager tpm2-abrmd"), `reason` says why
// ("Permission denied", "not installed"). `error_number` is the system's
// error when a device could not be opened, else 0.
struct TctiRefusal {
  std::string what;
  std::string reason;
  int error_number = 0;
};

// This machine's own TPM, in the order tried: the kernel's devices
// (/dev/tpmrm0, then /dev/tpm0) and the system's resource-manager daemon
// (tpm2-abrmd, on the system bus). Never a simulator: those listen where any
// local user can start one (127.0.0.1:2321), and a store made there would be
// readable by whoever did.
const std::vector<TctiCandidate>& machine_tpm_tctis();

// Whether a candidate is this machine's TPM: the device module or the
// resource manager's.
bool is_machine_tpm(const TctiCandidate& candidate);

// Initialises the first candidate that answers, resolving the modules once
// and keeping them loaded, and remembers the choice: the next connection
// tries it first, then the others in order. The choice stays what last
// answered while none answers.
class TctiChooser {
 public:
  explicit TctiChooser(std::vector<TctiCandidate> candidates) : candidates_(std::move(candidates)) {}
  TctiChooser(const TctiChooser&) = delete;
  TctiChooser& operator=(const TctiChooser&) = delete;

  // TSS2_TCTI_RC_IO_ERROR when none initialises; `refusals` (when given)
  // then says why, one entry per candidate in order.
  TSS2_RC initialise(TSS2_TCTI_CONTEXT** context, std::vector<TctiRefusal>* refusals = nullptr);
  // Index of the candidate that last answered, if any did.
  std::optional<std::size_t> chosen() const;
  // The candidate that last answered, if any did.
  std::optional<TctiCandidate> answered() const;

 private:
  TSS2_RC initialise_candidate(std::size_t index, TSS2_TCTI_CONTEXT** context) const;

  std::vector<TctiCandidate> candidates_;
  mutable std::mutex lock_;
  std::optional<std::size_t> chosen_;
};

// The failure text when none of this machine's TPMs answered: why each did
// not, and what the user can do (join the tss group when a device refused
// this user, or run scripts/run, which starts a private simulator).
std::string no_machine_tpm_text(const std::vector<TctiRefusal>& refusals);

// Whether `tcti` reaches this machine's own TPM: the device module or the
// resource manager, named by VORLIND_TCTI's module name ("device",
// "tabrmd", or their library names). Empty (VORLIND_TCTI unset): true once
// one of machine_tpm_tctis() has answered in this process; before that no
// TPM has been reached, and none is claimed.
bool reaches_machine_tpm(const std::string& tcti);

// Serialises TPM connections of this process: swtpm serves one connection at
// a time, and the cached storage primary is shared.
std::mutex& connection_lock();

// One TCTI and ESYS context. Open it for one operation and drop it at the end.
// An empty `tcti` reaches this machine's own TPM; when none of it answers,
// the failure's message is no_machine_tpm_text's.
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
