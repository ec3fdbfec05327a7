/*
 * Chooses where the agent's Unix socket lives and listens on it so that only one process holds a
 * given path. choose_agent_socket_path prefers a private runtime folder, else /tmp/vorlind-<uid>,
 * else a fresh mkdtemp folder whose handle MadeSocketFolder keeps for later removal.
 * listen_agent_socket checks the folder is private to this user, takes an exclusive flock on a
 * lock file beside the socket, and probes any socket already there, removing it only when nobody
 * answers. It then binds, restricts the socket's mode and listens. SocketPathOwnership keeps the
 * lock open and remembers the bound socket's device and inode, so release unlinks only that
 * socket.
 */
#include "platform/pipe/agent_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/os_error.h"
#include "util/runtime_folder.h"
#include "util/unique_fd.h"

namespace vorlind::platform {
namespace {

constexpr char kSocketName[] = "agent.sock";
constexpr char kLockName[] = "agent.sock.lock";  // listen_agent_socket's lock beside the socket

ListenFailure os_failure(int error_number) {
  return ListenFailure{ListenFailureKind::Other, error_number, os_error_text(error_number)};
}

// Busy carries EADDRINUSE and means another live agent holds the path, as opposed to an error.
ListenFailure busy() { return ListenFailure{ListenFailureKind::Busy, EADDRINUSE, os_error_text(EADDRINUSE)}; }

// The memset leaves a NUL after the copied path, so the path must be shorter than sun_path. With a
// 108-byte sun_path, as on Linux, the path can be at most 107 characters.
bool fill_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// "sock" gives ".", "/sock" gives "/", and "/a/b/sock" gives "/a/b".
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with 0700 for the folders we create.
int make_folders(const std::string& folder) {
  // The result is an errno value, or 0 on success.
  if (folder.empty() || folder == "/" || folder == ".") return 0;
  struct stat info {};
  // Anything already there counts as done, even if it is not a folder; check_folder then rejects
  // it.
  if (::lstat(folder.c_str(), &info) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (int error = make_folders(parent_of(folder)); error != 0) return error;
  // EEXIST is accepted because a folder made by another process between the lstat and the mkdir is
  // fine.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The socket's folder decides who can replace the socket: it must be ours and
// writable by nobody else.
bool is_private_folder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<ListenFailure> check_folder(const std::string& folder) {
  if (int error = make_folders(folder); error != 0) return os_failure(error);
  struct stat info {};
  // lstat does not follow links, so a symlink to a folder fails the S_ISDIR check.
  if (::lstat(folder.c_str(), &info) != 0) return os_failure(errno);
  if (!is_private_folder(info)) {
    return ListenFailure{ListenFailureKind::Other, EPERM,
                         "socket folder " + folder + " is not a private folder of this user"};
  }
  return std::nullopt;
}

// The socket's path in /tmp/vorlind-<uid>, or in a fresh private folder when
// that is not this user's private folder.
AgentSocketPath fallback_socket_path();

// Live means a listener answers, Stale means a socket file with nobody listening, and Gone means
// the file vanished before the probe.
enum class Probe { Live, Stale, Gone, Failed };

// The probe is non-blocking, so a listener that is slow to accept answers at once with EINPROGRESS
// or EAGAIN instead of holding this call.
Probe probe_socket(const sockaddr_un& address, int& error_out) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) {
    error_out = errno;
    return Probe::Failed;
  }
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Probe::Live;
  switch (errno) {
    case EAGAIN:  // a listener whose backlog is full is alive
    case EINPROGRESS:
      return Probe::Live;
    case ECONNREFUSED:
      return Probe::Stale;
    case ENOENT:
      return Probe::Gone;
    default:
      error_out = errno;
      return Probe::Failed;
  }
}

}  // namespace

// XDG_RUNTIME_DIR is used only when it is absolute. Otherwise uid 1000 gives
// /tmp/vorlind-1000/agent.sock.
std::string default_agent_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vorlind/agent.sock";
  return "/tmp/vorlind-" + std::to_string(::geteuid()) + "/" + kSocketName;
}

MadeSocketFolder::MadeSocketFolder(std::string path, UniqueFd folder)
    : path_(std::move(path)), folder_(std::move(folder)) {}

// Works through the folder handle kept from creation, so entries are removed in the folder that
// was made even if its path now names something else.
void MadeSocketFolder::remove() {
  if (!folder_.valid()) return;
  const uid_t user = ::geteuid();
  auto remove_own = [&](const char* name, mode_t type) {
    struct stat info {};
    // Only the socket and the lock file are removed, and only when each has the expected type and
    // belongs to this user.
    if (::fstatat(folder_.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && (info.st_mode & S_IFMT) == type &&
        info.st_uid == user) {
      ::unlinkat(folder_.get(), name, 0);
    }
  };
  remove_own(kSocketName, S_IFSOCK);
  remove_own(kLockName, S_IFREG);
  struct stat made {};
  struct stat named {};
  // rmdir goes by path, so it runs only when the path still names the very folder that was made,
  // with the same device and inode.
  if (::fstat(folder_.get(), &made) == 0 && ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
      named.st_dev == made.st_dev && named.st_ino == made.st_ino) {
    ::rmdir(path_.c_str());  // refused while anything else is inside
  }
  // Resetting the handle makes a second remove() return at once.
  folder_.reset();
}

// private_runtime_folder gives either a folder or a reason for refusing one. The reason is kept
// with the fallback path so the caller can report it.
AgentSocketPath choose_agent_socket_path() {
  RuntimeFolder runtime = private_runtime_folder();
  if (runtime.folder) return {(*runtime.folder / "vorlind" / kSocketName).string(), std::nullopt, nullptr};
  AgentSocketPath chosen = fallback_socket_path();
  chosen.refused_runtime_folder = std::move(runtime.refusal);
  return chosen;
}

namespace {

// Tries the conventional /tmp/vorlind-<uid> folder and falls back to a fresh mkdtemp folder only
// when the conventional one exists and is not private to this user.
AgentSocketPath fallback_socket_path() {
  const std::string folder = "/tmp/vorlind-" + std::to_string(::geteuid());
  const AgentSocketPath conventional{folder + "/" + kSocketName, std::nullopt, nullptr};
  // Made here it is ours; once ours, nobody else can replace it in the
  // sticky /tmp.
  if (::mkdir(folder.c_str(), 0700) == 0) return conventional;
  if (errno != EEXIST) return conventional;  // /tmp itself fails: the accept loop reports it
  struct stat info {};
  // An existing folder is reused only when it is a real folder owned by this user and writable by
  // nobody else.
  if (::lstat(folder.c_str(), &info) == 0 && is_private_folder(info)) return conventional;
  // mkdtemp replaces the XXXXXX with six characters of its own and creates the folder with mode
  // 0700.
  std::string fresh = folder + "-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) return conventional;  // reported as not private
  UniqueFd made(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::shared_ptr<MadeSocketFolder> made_folder;
  // If opening the new folder fails, the path is still returned, but with no handle to remove it
  // later.
  if (made.valid()) made_folder = std::make_shared<MadeSocketFolder>(fresh, std::move(made));
  // The second field names the conventional folder that was passed over.
  return {fresh + "/" + kSocketName, folder, std::move(made_folder)};
}

}  // namespace

SocketPathOwnership::SocketPathOwnership(std::string path, int lock_fd, dev_t device, ino_t inode)
    : path_(std::move(path)), lock_fd_(lock_fd), device_(device), inode_(inode) {}

SocketPathOwnership::~SocketPathOwnership() { release(); }

SocketPathOwnership::SocketPathOwnership(SocketPathOwnership&& other) noexcept { *this = std::move(other); }

// After a move the other object holds -1 and so neither unlinks nor closes in its destructor.
SocketPathOwnership& SocketPathOwnership::operator=(SocketPathOwnership&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    lock_fd_ = other.lock_fd_;
    device_ = other.device_;
    inode_ = other.inode_;
    other.lock_fd_ = -1;
  }
  return *this;
}

void SocketPathOwnership::release() {
  // -1 marks a released or moved-from object, so release() and the destructor may both run without
  // effect.
  if (lock_fd_ < 0) return;
  // Remove the socket only while it is still the file we bound: whatever
  // someone else put there stays.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device_ &&
      info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
}

// The order matters: the folder check and the lock come before touching any existing socket, so
// only the lock holder may remove a stale one. The socket's identity is recorded after bind for
// release().
Result<ListeningSocket, ListenFailure> listen_agent_socket(const std::string& path, int backlog) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return unexpected(os_failure(ENAMETOOLONG));
  if (auto failure = check_folder(parent_of(path))) return unexpected(std::move(*failure));

  const std::string lock_path = path + ".lock";
  // O_NOFOLLOW keeps a symlink planted at the lock path from being opened.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return unexpected(os_failure(errno));
  // The lock is non-blocking, so a second caller gets Busy at once instead of waiting.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return unexpected(busy());
    return unexpected(os_failure(errno));
  }

  struct stat existing {};
  // A socket found here while the lock is held was left by a process that no longer holds the
  // lock, or is answered by one that runs without it; the probe tells which.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return unexpected(os_failure(EADDRINUSE));  // never removed
    int error = 0;
    switch (probe_socket(address, error)) {
      case Probe::Live:
        return unexpected(busy());
      case Probe::Failed:
        return unexpected(os_failure(error));
      case Probe::Stale:
        // ENOENT is accepted because the file may already be gone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(os_failure(errno));
        break;
      case Probe::Gone:
        break;
    }
  } else if (errno != ENOENT) {
    return unexpected(os_failure(errno));
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return unexpected(os_failure(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unexpected(os_failure(errno));
  }
  // The folder is private, so the short window before chmod exposes nothing.
  struct stat bound {};
  // The lstat after chmod records the device and inode that release() compares, so a socket put
  // there later by someone else is left alone.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return unexpected(os_failure(error));
  }
  // Ownership is taken before listen, so an early return on a failed listen unlinks the socket and
  // closes the lock through its destructor.
  SocketPathOwnership ownership(path, lock.release(), bound.st_dev, bound.st_ino);
  if (::listen(listener.get(), backlog) != 0) return unexpected(os_failure(errno));
  return ListeningSocket{listener.release(), std::move(ownership)};
}

}  // namespace vorlind::platform
