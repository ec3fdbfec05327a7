/*
 * Runs a private swtpm child process for tests and inspects it over ESAPI. start tries random port
 * pairs P and P + 1 that both bind on loopback, and try_start_on forks and execs swtpm, then polls
 * until both ports accept connections; each successful start or restart then applies the forgiving
 * dictionary-attack settings. Each inspection method opens a fresh connection while holding
 * esys::connection_lock(). SwtpmTest keeps one Swtpm per suite behind a static pointer and, after
 * every test, reports and flushes any transient objects or sessions that were left loaded.
 */
#include "tests/support/swtpm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/tpm/esys_support.h"

namespace vorlind::testing {

namespace esys = platform::esys;

namespace {

// Probes by binding and closing at once, so the port can be taken again before swtpm binds it;
// try_start_on sees that as the child exiting. A socket that cannot be made counts as not free.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A refused connection means swtpm is not listening on that port yet.
bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<esys::Connection> connect_or_throw(const std::string& tcti) {
  auto connection = esys::Connection::open(tcti);
  if (!connection) throw std::runtime_error("cannot reach swtpm: " + connection.error().message);
  return std::move(*connection);
}

// Pages through GetCapability from `first`, resuming one past the last handle returned. It stops
// when the TPM reports no more, when a page is empty, or when a handle's top byte differs from
// that of `first`. For example, from TPM2_TRANSIENT_FIRST (0x80000000), a persistent handle
// 0x81000001 ends the listing.
std::vector<std::uint32_t> handles_from(ESYS_CONTEXT* ctx, std::uint32_t first) {
  std::vector<std::uint32_t> handles;
  TPMI_YES_NO more = TPM2_YES;
  std::uint32_t next = first;
  while (more == TPM2_YES) {
    TPMS_CAPABILITY_DATA* data = nullptr;
    TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                    next, TPM2_MAX_CAP_HANDLES, &more, &data);
    if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("GetCapability failed");
    const auto& list = data->data.handles;
    for (std::uint32_t i = 0; i < list.count; ++i) {
      // The listing runs on past the range asked for.
      if ((list.handle[i] & 0xff000000) != (first & 0xff000000)) {
        more = TPM2_NO;
        break;
      }
      handles.push_back(list.handle[i]);
      next = list.handle[i] + 1;
    }
    // Without this, an empty page that still claims more would repeat the same request forever.
    if (list.count == 0) more = TPM2_NO;
    Esys_Free(data);
  }
  return handles;
}

// The loaded or the saved sessions (`first` TPM2_LOADED_SESSION_FIRST or
// TPM2_ACTIVE_SESSION_FIRST). Either list gives each session under its own
// HMAC (0x02...) or policy (0x03...) handle, whatever was asked, so it is
// taken in one request rather than followed by handle range.
std::vector<std::uint32_t> sessions_from(ESYS_CONTEXT* ctx, std::uint32_t first) {
  std::vector<std::uint32_t> handles;
  // Only one page of up to TPM2_MAX_CAP_HANDLES is read; `more` is not looked at.
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, first,
                                  TPM2_MAX_CAP_HANDLES, &more, &data);
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("GetCapability failed");
  const auto& list = data->data.handles;
  for (std::uint32_t i = 0; i < list.count; ++i) {
    // The top byte of a handle is its handle type.
    const std::uint32_t type = list.handle[i] >> 24;
    if (type == TPM2_HT_HMAC_SESSION || type == TPM2_HT_POLICY_SESSION) handles.push_back(list.handle[i]);
  }
  Esys_Free(data);
  return handles;
}

}  // namespace

// If start throws, the destructor does not run, but state_ is still destroyed, so its folder is
// removed.
Swtpm::Swtpm() { start(); }

Swtpm::~Swtpm() { stop(); }

// port_ can change on restart, so callers should call this again afterwards rather than keep an
// old string.
std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

void Swtpm::start() {
  // Random ports make it less likely that two suites starting at once probe the same pair.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto port = static_cast<std::uint16_t>(pick(rng));
    // Both ports must be free, since the control channel takes P + 1.
    if (!port_free(port) || !port_free(port + 1)) continue;
    if (try_start_on(port)) {
      // set_dictionary_attack throws on failure, and that exception leaves start.
      set_dictionary_attack(1000, 1, 1);
      return;
    }
  }
  throw std::runtime_error("could not start swtpm");
}

bool Swtpm::try_start_on(std::uint16_t port) {
  // The strings are built before fork, so the child does no allocation before exec.
  const std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1";
  const std::string state = "dir=" + state_.path().string();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A crashed or killed test must not leave its swtpm running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If /dev/null cannot be opened, the child keeps the test's own streams.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--flags", "not-need-init,startup-clear",
             "--server", server.c_str(), "--ctrl", ctrl.c_str(), "--tpmstate", state.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls every 10 ms for up to 10 s. On timeout the child is killed and reaped before returning
  // false, so it is not left behind as a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // e.g. port taken meanwhile
    if (can_connect(static_cast<std::uint16_t>(port + 1)) && can_connect(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

void Swtpm::stop() {
  // A pid_ of zero or less means nothing is running, so stop can be called twice, and the
  // destructor is harmless after a start that failed.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // SIGTERM gets up to 5 s; any waitpid result other than 0 (child reaped, or an error) ends the
  // wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void Swtpm::restart() {
  const std::uint16_t old_port = port_;
  stop();
  // Same port when possible, so a TCTI string taken earlier stays valid.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Three tries 50 ms apart, in case the old port is not yet free. After that, start picks a new
    // random pair and port_ changes.
    if (try_start_on(old_port)) {
      set_dictionary_attack(1000, 1, 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  start();
}

void Swtpm::restart_fresh() {
  stop();
  // Only the folder's contents are removed: the folder itself stays, because swtpm is started with
  // state_.path() as its state directory.
  for (const auto& entry : std::filesystem::directory_iterator(state_.path())) {
    std::filesystem::remove_all(entry.path());
  }
  const std::uint16_t old_port = port_;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (try_start_on(old_port)) {
      set_dictionary_attack(1000, 1, 1);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  start();
}

std::vector<std::uint32_t> Swtpm::transient_handles() {
  // The connection is declared after the lock, so it is closed before the lock is released.
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  return handles_from(connection->ctx(), TPM2_TRANSIENT_FIRST);
}

std::vector<std::uint32_t> Swtpm::session_handles() {
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  auto handles = sessions_from(connection->ctx(), TPM2_LOADED_SESSION_FIRST);
  auto saved = sessions_from(connection->ctx(), TPM2_ACTIVE_SESSION_FIRST);
  handles.insert(handles.end(), saved.begin(), saved.end());
  return handles;
}

std::uint32_t Swtpm::lockout_counter() {
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  TPMS_CAPABILITY_DATA* data = nullptr;
  TPMI_YES_NO more = TPM2_NO;
  TSS2_RC rc = Esys_GetCapability(connection->ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_TPM_PROPERTIES, TPM2_PT_LOCKOUT_COUNTER, 1, &more, &data);
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("GetCapability failed");
  std::uint32_t value = 0;
  const auto& props = data->data.tpmProperties;
  // GetCapability returns the properties from the one asked for onward, so the first one is
  // checked to be LOCKOUT_COUNTER; otherwise the result stays 0.
  if (props.count > 0 && props.tpmProperty[0].property == TPM2_PT_LOCKOUT_COUNTER) {
    value = props.tpmProperty[0].value;
  }
  Esys_Free(data);
  return value;
}

void Swtpm::set_dictionary_attack(std::uint32_t max_tries, std::uint32_t recovery_seconds,
                                  std::uint32_t lockout_recovery_seconds) {
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  TSS2_RC rc = Esys_DictionaryAttackParameters(connection->ctx(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD,
                                               ESYS_TR_NONE, ESYS_TR_NONE, max_tries, recovery_seconds,
                                               lockout_recovery_seconds);
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("DictionaryAttackParameters failed");
}

void Swtpm::reset_lockout() {
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  TSS2_RC rc = Esys_DictionaryAttackLockReset(connection->ctx(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                              ESYS_TR_NONE);
  if (rc != TSS2_RC_SUCCESS) throw std::runtime_error("DictionaryAttackLockReset failed");
}

void Swtpm::flush_all() {
  // The listings are gathered before this method takes the lock, since each of them takes the same
  // lock itself.
  std::vector<std::uint32_t> handles = transient_handles();
  auto sessions = session_handles();
  handles.insert(handles.end(), sessions.begin(), sessions.end());
  std::lock_guard lock(esys::connection_lock());
  auto connection = connect_or_throw(tcti());
  for (std::uint32_t handle : handles) {
    ESYS_TR object = ESYS_TR_NONE;
    // Handles that cannot be turned into an ESYS_TR are skipped, and flush results are ignored, so
    // whatever is left shows up only in a later listing.
    if (Esys_TR_FromTPMPublic(connection->ctx(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              &object) == TSS2_RC_SUCCESS) {
      (void)Esys_FlushContext(connection->ctx(), object);
    }
  }
}

Swtpm* SwtpmTest::shared_ = nullptr;

void SwtpmTest::SetUpTestSuite() {
  // TearDownTestSuite deletes the Swtpm and clears the pointer, so each suite gets a fresh TPM.
  if (shared_ == nullptr) shared_ = new Swtpm();
}

void SwtpmTest::TearDownTestSuite() {
  delete shared_;
  shared_ = nullptr;
}

void SwtpmTest::SetUp() {
  // home_ sets HOME and the XDG variables before env_ exists; TearDown resets env_ first,
  // reversing this order.
  home_ = std::make_unique<IsolatedHome>();
  env_ = std::make_unique<ScopedEnv>();
  env_->set("VORLIND_TCTI", tpm().tcti());
}

void SwtpmTest::restart_tpm() {
  tpm().restart();
  env_->set("VORLIND_TCTI", tpm().tcti());
}

void SwtpmTest::restart_tpm_fresh() {
  tpm().restart_fresh();
  env_->set("VORLIND_TCTI", tpm().tcti());
}

void SwtpmTest::TearDown() {
  // A test may have restarted the TPM on another port.
  env_->set("VORLIND_TCTI", tpm().tcti());
  // The leaks are reported first, then flushed, so a failing test does not also fail the tests
  // after it.
  auto transients = tpm().transient_handles();
  auto sessions = tpm().session_handles();
  EXPECT_TRUE(transients.empty()) << transients.size() << " transient object(s) left loaded";
  EXPECT_TRUE(sessions.empty()) << sessions.size() << " session(s) left loaded";
  if (!transients.empty() || !sessions.empty()) tpm().flush_all();
  env_.reset();
  home_.reset();
}

}  // namespace vorlind::testing
