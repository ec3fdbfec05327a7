#include "platform/tpm/esys_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "util/secret_buffer.h"
#include "util/utf8.h"

namespace vorlind::platform::esys {

void silence_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] { setenv("TSS2_LOG", "all+NONE", 1); });
}

namespace {
// setenv is not safe while other threads read the environment: do it at
// start-up, before main starts any thread (Connection::open repeats the call,
// a no-op then).
[[maybe_unused]] const bool kLoggingSilencedAtStartUp = (silence_library_logging(), true);
}  // namespace

TpmStatus tss_status(TSS2_RC rc) {
  const char* text = Tss2_RC_Decode(rc);
  return TpmStatus::failure(rc, text != nullptr ? text : "");
}

TpmStatus errno_status(int error_number) {
  char buf[256];
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return TpmStatus::failure(static_cast<std::uint32_t>(error_number), text);
}

TpmStatus file_status(int error_number, const std::filesystem::path& path) {
  TpmStatus status = errno_status(error_number);
  status.path = utf8_lossy(path.string());
  return status;
}

std::string configured_tcti() {
  const char* value = std::getenv("VORLIND_TCTI");
  return value != nullptr ? value : "";
}

std::mutex& connection_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// The TCTI loader dlopens its module on every connection and searches for it
// first under the bare name; both cost milliseconds per operation. For a
// "name:conf" configuration the module's library is resolved and kept loaded
// once per process, so each connection only initialises it. Anything that
// does not resolve goes through the loader as configured.
std::optional<std::string> resident_tcti_module(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::optional<std::string>> resolved;
  std::lock_guard guard(lock);
  if (auto it = resolved.find(name); it != resolved.end()) return it->second;
  std::string library = name;
  if (name.find('/') == std::string::npos && !name.starts_with("libtss2-tcti-")) {
    library = "libtss2-tcti-" + name + ".so.0";
  }
  // Kept open for the life of the process.
  std::optional<std::string> module;
  if (::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) module = library;
  resolved[name] = module;
  return module;
}

// This machine's TPM, chosen once per process (trying every candidate again
// on each connection would cost tens of milliseconds).
TctiChooser& machine_tpm() {
  static TctiChooser chooser(machine_tpm_tctis());
  return chooser;
}

// "device" for "device", "libtss2-tcti-device.so.0" and
// "libtss2-tcti-device.so"; a path (anything with a '/') stays as it is.
std::string module_short_name(std::string name) {
  if (name.find('/') != std::string::npos) return name;
  if (name.starts_with("libtss2-tcti-")) name = name.substr(std::string_view("libtss2-tcti-").size());
  for (std::string_view suffix : {".so.0", ".so"}) {
    if (name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

struct TctiSetting {
  std::string module;  // short name
  std::string conf;
};

TctiSetting parse_tcti(const std::string& tcti) {
  const auto colon = tcti.find(':');
  return {module_short_name(tcti.substr(0, colon)), colon == std::string::npos ? "" : tcti.substr(colon + 1)};
}

std::string error_text(int error_number) {
  char buf[256];
  return strerror_r(error_number, buf, sizeof buf);
}

TSS2_RC initialise_tcti(const std::string& tcti, TSS2_TCTI_CONTEXT** context,
                        std::vector<TctiRefusal>* refusals) {
  if (tcti.empty()) return machine_tpm().initialise(context, refusals);
  const auto colon = tcti.find(':');
  const std::string name = tcti.substr(0, colon);
  const std::string conf = colon == std::string::npos ? "" : tcti.substr(colon + 1);
  if (auto module = resident_tcti_module(name)) {
    return Tss2_TctiLdr_Initialize_Ex(module->c_str(), conf.empty() ? nullptr : conf.c_str(), context);
  }
  return Tss2_TctiLdr_Initialize(tcti.c_str(), context);
}

}  // namespace

const std::vector<TctiCandidate>& machine_tpm_tctis() {
  static const std::vector<TctiCandidate> candidates = {
      {"libtss2-tcti-device.so.0", "/dev/tpmrm0"},
      {"libtss2-tcti-device.so.0", "/dev/tpm0"},
      {"libtss2-tcti-tabrmd.so.0", "bus_name=com.intel.tss2.Tabrmd,bus_type=system"},
  };
  return candidates;
}

bool is_machine_tpm(const TctiCandidate& candidate) {
  const std::string name = module_short_name(candidate.module);
  return name == "device" || name == "tabrmd";
}

namespace {

// Why a candidate that the TCTI could not initialise did not answer. For a
// device the system's own answer to opening it says most ("Permission
// denied" when this user may not, "No such file or directory" on a machine
// without one).
TctiRefusal refusal_of(const TctiCandidate& candidate, bool module_loaded, TSS2_RC rc) {
  const std::string name = module_short_name(candidate.module);
  TctiRefusal refusal;
  if (name == "device") {
    refusal.what = candidate.conf.empty() ? "the TPM device" : candidate.conf;
  } else if (name == "tabrmd") {
    refusal.what = "resource manager tpm2-abrmd";
  } else {
    refusal.what = candidate.conf.empty() ? name : name + ":" + candidate.conf;
  }
  if (!module_loaded) {
    refusal.reason = "not installed";
    return refusal;
  }
  if (name == "device" && !candidate.conf.empty()) {
    const int fd = ::open(candidate.conf.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      refusal.error_number = errno;
      refusal.reason = error_text(errno);
      return refusal;
    }
    ::close(fd);
  }
  const char* text = Tss2_RC_Decode(rc);
  refusal.reason = std::string("did not answer") + (text != nullptr ? std::string(" (") + text + ")" : "");
  return refusal;
}

}  // namespace

std::string no_machine_tpm_text(const std::vector<TctiRefusal>& refusals) {
  std::string text = "no TPM of this machine answered (";
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    if (i > 0) text += "; ";
    text += refusals[i].what + ": " + refusals[i].reason;
  }
  text += "): ";
  const bool refused_this_user = std::ranges::any_of(
      refusals, [](const TctiRefusal& r) { return r.error_number == EACCES || r.error_number == EPERM; });
  const bool no_device = std::ranges::none_of(
      refusals, [](const TctiRefusal& r) { return r.error_number != 0 && r.error_number != ENOENT; });
  if (refused_this_user) {
    text += "to use this machine's TPM, this user needs the tss group (sudo usermod -aG tss $USER, then log in "
            "again); ";
  } else if (no_device) {
    text += "this machine shows no TPM device (is TPM 2.0 enabled in the firmware?); ";
  }
  text += "to try Vorlind without it, start it with scripts/run, which starts a private simulated TPM";
  return text;
}

TSS2_RC TctiChooser::initialise_candidate(std::size_t index, TSS2_TCTI_CONTEXT** context) const {
  const TctiCandidate& candidate = candidates_[index];
  auto module = resident_tcti_module(candidate.module);
  if (!module) return TSS2_TCTI_RC_IO_ERROR;
  return Tss2_TctiLdr_Initialize_Ex(module->c_str(),
                                    candidate.conf.empty() ? nullptr : candidate.conf.c_str(), context);
}

TSS2_RC TctiChooser::initialise(TSS2_TCTI_CONTEXT** context, std::vector<TctiRefusal>* refusals) {
  std::lock_guard guard(lock_);
  if (chosen_ && initialise_candidate(*chosen_, context) == TSS2_RC_SUCCESS) return TSS2_RC_SUCCESS;
  if (refusals != nullptr) refusals->clear();
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const TSS2_RC rc = initialise_candidate(i, context);
    if (rc == TSS2_RC_SUCCESS) {
      chosen_ = i;
      return TSS2_RC_SUCCESS;
    }
    if (refusals != nullptr) {
      refusals->push_back(refusal_of(candidates_[i], resident_tcti_module(candidates_[i].module).has_value(), rc));
    }
  }
  return TSS2_TCTI_RC_IO_ERROR;
}

std::optional<std::size_t> TctiChooser::chosen() const {
  std::lock_guard guard(lock_);
  return chosen_;
}

std::optional<TctiCandidate> TctiChooser::answered() const {
  std::lock_guard guard(lock_);
  if (!chosen_) return std::nullopt;
  return candidates_[*chosen_];
}

bool reaches_machine_tpm(const std::string& tcti) {
  if (tcti.empty()) {
    const auto answered = machine_tpm().answered();
    return answered && is_machine_tpm(*answered);
  }
  const TctiSetting setting = parse_tcti(tcti);
  return setting.module == "device" || setting.module == "tabrmd";
}

namespace {

// The TCTI libraries open the TPM device without close-on-exec: a program
// started while a connection is open (the page's web process) would hold
// it. What a TCTI shows of its descriptors (its poll handles: the device's)
// is made close-on-exec; a TCTI that connects per command (swtpm) shows
// none, and its sockets live for one command only.
void keep_from_child_programs(TSS2_TCTI_CONTEXT* tcti) {
  std::size_t count = 0;
  if (Tss2_Tcti_GetPollHandles(tcti, nullptr, &count) != TSS2_RC_SUCCESS || count == 0) return;
  std::vector<TSS2_TCTI_POLL_HANDLE> handles(count);
  if (Tss2_Tcti_GetPollHandles(tcti, handles.data(), &count) != TSS2_RC_SUCCESS) return;
  for (std::size_t i = 0; i < count && i < handles.size(); ++i) {
    const int flags = ::fcntl(handles[i].fd, F_GETFD);
    if (flags >= 0) ::fcntl(handles[i].fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

TpmResult<std::unique_ptr<Connection>> Connection::open(const std::string& tcti) {
  silence_library_logging();
  std::unique_ptr<Connection> connection(new Connection());
  std::vector<TctiRefusal> refusals;
  TSS2_RC rc = initialise_tcti(tcti, &connection->tcti_, &refusals);
  if (rc != TSS2_RC_SUCCESS) {
    if (tcti.empty()) return unexpected(TpmStatus::failure(rc, no_machine_tpm_text(refusals)));
    return unexpected(tss_status(rc));
  }
  keep_from_child_programs(connection->tcti_);
  rc = Esys_Initialize(&connection->ctx_, connection->tcti_, nullptr);
  if (rc != TSS2_RC_SUCCESS) return unexpected(tss_status(rc));
  return connection;
}

Connection::~Connection() {
  if (ctx_ != nullptr) Esys_Finalize(&ctx_);
  if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
}

Transient::Transient(Transient&& other) noexcept : ctx_(other.ctx_), handle_(other.handle_) {
  other.handle_ = ESYS_TR_NONE;
}

Transient& Transient::operator=(Transient&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = other.ctx_;
    handle_ = other.handle_;
    other.handle_ = ESYS_TR_NONE;
  }
  return *this;
}

void Transient::reset() {
  if (handle_ != ESYS_TR_NONE && ctx_ != nullptr) {
    // Nothing useful can be done when the flush fails (the connection is
    // gone); the TPM frees it at its next reset.
    (void)Esys_FlushContext(ctx_, handle_);
  }
  handle_ = ESYS_TR_NONE;
}

AuthValue::AuthValue(std::span<const std::uint8_t> bytes) {
  std::size_t size = std::min(bytes.size(), sizeof value_.buffer);
  while (size > 0 && bytes[size - 1] == 0) --size;
  std::memcpy(value_.buffer, bytes.data(), size);
  value_.size = static_cast<UINT16>(size);
}

AuthValue::~AuthValue() { secure_zero(&value_, sizeof value_); }

bool is_tpm_memory_full(std::uint32_t code) {
  switch (code) {
    case TPM2_RC_OBJECT_MEMORY:
    case TPM2_RC_SESSION_MEMORY:
    case TPM2_RC_MEMORY:
    case TPM2_RC_OBJECT_HANDLES:
    case TPM2_RC_SESSION_HANDLES:
      return true;
    default:
      return false;
  }
}

bool behind_resource_manager(const std::string& tcti) {
  TctiSetting setting;
  if (tcti.empty()) {
    // This machine's TPM: whichever candidate answered.
    const auto answered = machine_tpm().answered();
    if (!answered) return false;
    setting = {module_short_name(answered->module), answered->conf};
  } else {
    setting = parse_tcti(tcti);
  }
  if (setting.module == "tabrmd") return true;
  return setting.module == "device" && setting.conf.starts_with("/dev/tpmrm");
}

namespace {

constexpr std::uint32_t kHandleTypeShift = 24;

bool is_session_handle(TPM2_HANDLE handle) {
  const std::uint32_t type = handle >> kHandleTypeShift;
  return type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION;
}

// The transient objects the TPM lists.
std::vector<TPM2_HANDLE> transient_handles(ESYS_CONTEXT* ctx) {
  std::vector<TPM2_HANDLE> handles;
  TPMI_YES_NO more = TPM2_YES;
  TPM2_HANDLE next = TPM2_TRANSIENT_FIRST;
  while (more == TPM2_YES) {
    TPMS_CAPABILITY_DATA* data = nullptr;
    if (Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, next,
                           TPM2_MAX_CAP_HANDLES, &more, &data) != TSS2_RC_SUCCESS) {
      break;
    }
    const TPML_HANDLE& list = data->data.handles;
    if (list.count == 0) more = TPM2_NO;
    for (std::uint32_t i = 0; i < list.count; ++i) {
      // The listing runs on past the range asked for.
      if ((list.handle[i] >> kHandleTypeShift) != TPM2_HT_TRANSIENT) {
        more = TPM2_NO;
        break;
      }
      handles.push_back(list.handle[i]);
      next = list.handle[i] + 1;
    }
    Esys_Free(data);
  }
  return handles;
}

// The loaded (`from` TPM2_LOADED_SESSION_FIRST) or saved (`from`
// TPM2_ACTIVE_SESSION_FIRST) sessions. Both lists give each session under its
// own handle, an HMAC (0x02...) or a policy (0x03...) session handle, so the
// handle of an entry says nothing about which list it came from: one request
// for all of them (a TPM holds far fewer than a list's room).
std::vector<TPM2_HANDLE> session_handles(ESYS_CONTEXT* ctx, TPM2_HANDLE from) {
  std::vector<TPM2_HANDLE> handles;
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  if (Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, from,
                         TPM2_MAX_CAP_HANDLES, &more, &data) != TSS2_RC_SUCCESS) {
    return handles;
  }
  const TPML_HANDLE& list = data->data.handles;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (is_session_handle(list.handle[i])) handles.push_back(list.handle[i]);
  }
  Esys_Free(data);
  return handles;
}

// Flushes one TPM handle; false when it could not be flushed.
bool flush_handle(ESYS_CONTEXT* ctx, TPM2_HANDLE handle) {
  ESYS_TR object = ESYS_TR_NONE;
  if (Esys_TR_FromTPMPublic(ctx, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) != TSS2_RC_SUCCESS) {
    return false;
  }
  return Esys_FlushContext(ctx, object) == TSS2_RC_SUCCESS;
}

std::size_t flush_own_objects(ESYS_CONTEXT* ctx, const OwnObjectTest& is_own) {
  std::size_t flushed = 0;
  for (TPM2_HANDLE handle : transient_handles(ctx)) {
    ESYS_TR object = ESYS_TR_NONE;
    if (Esys_TR_FromTPMPublic(ctx, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object) != TSS2_RC_SUCCESS) {
      continue;
    }
    TPM2B_PUBLIC* out_public = nullptr;
    const bool own = Esys_ReadPublic(ctx, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out_public, nullptr,
                                     nullptr) == TSS2_RC_SUCCESS &&
                     is_own(out_public->publicArea);
    Esys_Free(out_public);
    if (own && Esys_FlushContext(ctx, object) == TSS2_RC_SUCCESS) {
      ++flushed;
    } else {
      // Only our record of it goes; the object stays loaded in the TPM.
      (void)Esys_TR_Close(ctx, &object);
    }
  }
  return flushed;
}

}  // namespace

std::size_t flush_stale_handles(Connection& connection, std::uint32_t code, const OwnObjectTest& is_own) {
  ESYS_CONTEXT* ctx = connection.ctx();
  std::size_t flushed = 0;
  if (code == TPM2_RC_OBJECT_MEMORY || code == TPM2_RC_OBJECT_HANDLES || code == TPM2_RC_MEMORY) {
    flushed += flush_own_objects(ctx, is_own);
  }
  if (code == TPM2_RC_SESSION_MEMORY || code == TPM2_RC_SESSION_HANDLES || code == TPM2_RC_MEMORY) {
    std::size_t sessions = 0;
    for (TPM2_HANDLE handle : session_handles(ctx, TPM2_LOADED_SESSION_FIRST)) {
      if (flush_handle(ctx, handle)) ++sessions;
    }
    if (sessions == 0 && code == TPM2_RC_SESSION_HANDLES) {
      for (TPM2_HANDLE handle : session_handles(ctx, TPM2_ACTIVE_SESSION_FIRST)) {
        if (flush_handle(ctx, handle)) {
          ++sessions;
          break;
        }
      }
    }
    flushed += sessions;
  }
  return flushed;
}

std::vector<std::uint8_t> marshal_public(const TPMT_PUBLIC& area) {
  std::vector<std::uint8_t> out(sizeof(TPMT_PUBLIC));
  std::size_t offset = 0;
  if (Tss2_MU_TPMT_PUBLIC_Marshal(&area, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) return {};
  out.resize(offset);
  return out;
}

bool is_storage_primary(const TPMT_PUBLIC& loaded) {
  const TPM2B_PUBLIC wanted = storage_primary_template();
  TPMT_PUBLIC masked = loaded;
  masked.unique = wanted.publicArea.unique;
  const auto bytes = marshal_public(masked);
  return !bytes.empty() && bytes == marshal_public(wanted.publicArea);
}

TPM2B_PUBLIC storage_primary_template() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                  TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                  TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  t.publicArea.unique.ecc.x.size = 32;
  t.publicArea.unique.ecc.y.size = 32;
  return t;
}

TPM2B_PUBLIC ecc_signing_key_template() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                  TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                  TPMA_OBJECT_SIGN_ENCRYPT;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

namespace {

// Saved contexts of the storage primary, per TCTI. Guarded by connection_lock().
std::map<std::string, TPMS_CONTEXT>& primary_cache() {
  static std::map<std::string, TPMS_CONTEXT> cache;
  return cache;
}

TpmResult<Transient> create_storage_primary(Connection& connection) {
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in_public = storage_primary_template();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  ESYS_TR handle = ESYS_TR_NONE;
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  TSS2_RC rc = Esys_CreatePrimary(connection.ctx(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                  ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, &handle,
                                  &out_public, &creation_data, &creation_hash, &ticket);
  Esys_Free(out_public);
  Esys_Free(creation_data);
  Esys_Free(creation_hash);
  Esys_Free(ticket);
  if (rc != TSS2_RC_SUCCESS) return unexpected(tss_status(rc));
  return Transient(connection.ctx(), handle);
}

}  // namespace

TpmResult<Transient> load_storage_primary(Connection& connection, const std::string& tcti) {
  auto& cache = primary_cache();
  if (auto it = cache.find(tcti); it != cache.end()) {
    ESYS_TR handle = ESYS_TR_NONE;
    if (Esys_ContextLoad(connection.ctx(), &it->second, &handle) == TSS2_RC_SUCCESS) {
      return Transient(connection.ctx(), handle);
    }
    // Another TPM, a cleared owner hierarchy or a TPM reset: make it again.
    cache.erase(it);
  }
  auto primary = create_storage_primary(connection);
  if (!primary) return primary;
  TPMS_CONTEXT* saved = nullptr;
  if (Esys_ContextSave(connection.ctx(), primary->get(), &saved) == TSS2_RC_SUCCESS) {
    cache[tcti] = *saved;
  }
  Esys_Free(saved);
  return primary;
}

TpmResult<Transient> start_salted_session(Connection& connection, ESYS_TR primary,
                                          TPMA_SESSION attributes) {
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  ESYS_TR session = ESYS_TR_NONE;
  TSS2_RC rc = Esys_StartAuthSession(connection.ctx(), primary, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC, &symmetric,
                                     TPM2_ALG_SHA256, &session);
  if (rc != TSS2_RC_SUCCESS) return unexpected(tss_status(rc));
  Transient guard(connection.ctx(), session);
  rc = Esys_TRSess_SetAttributes(connection.ctx(), session,
                                 attributes | TPMA_SESSION_CONTINUESESSION, 0xff);
  if (rc != TSS2_RC_SUCCESS) return unexpected(tss_status(rc));
  return guard;
}

}  // namespace vorlind::platform::esys
