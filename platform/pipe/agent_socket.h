#pragma once
// Ownership of the agent's socket path. Only one agent may serve a path: an
// exclusive flock on "<path>.lock" settles it between our own instances, and
// a probe connect detects a foreign live listener (for example ssh-agent) that
// does not know our lock. A stale socket is replaced; any other kind of file
// at the path is never removed.
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "util/result.h"
#include "util/unique_fd.h"

namespace vorlind::platform {

// $XDG_RUNTIME_DIR/vorlind/agent.sock when XDG_RUNTIME_DIR is an absolute
// path, else /tmp/vorlind-<uid>/agent.sock: the usual path, by name alone
// (choose_agent_socket_path decides where the agent really serves).
std::string default_agent_socket_path();

// A socket folder this process made for itself (with mkdtemp). remove()
// takes out the agent's socket and its lock file, then the folder, and
// nothing else: whatever else lies inside stays, and with it the folder. A
// folder that no longer is the one made (renamed, replaced) is left alone.
class MadeSocketFolder {
 public:
  MadeSocketFolder(std::string path, UniqueFd folder);
  const std::string& path() const { return path_; }
  void remove();

 private:
  std::string path_;
  UniqueFd folder_;  // the folder as made, so what is removed is in it
};

struct AgentSocketPath {
  std::string path;
  // The fallback folder /tmp/vorlind-<uid> when it was refused: it is not a
  // private folder of this user (another user made it, or it is a link, a
  // file, or a folder others may write to). `path` then lies in a fresh
  // private folder.
  std::optional<std::string> refused_folder;
  // The fresh folder of `path`, when one was made.
  std::shared_ptr<MadeSocketFolder> made_folder;
  // Why XDG_RUNTIME_DIR was not used although it is set (it is not the
  // user's private folder); `path` then lies in the fallback folder.
  std::optional<std::string> refused_runtime_folder;
};

// Where the agent serves: $XDG_RUNTIME_DIR/vorlind/agent.sock when that is
// the user's private folder (see util/runtime_folder.h), else in the
// fallback folder /tmp/vorlind-<uid>, which is made (0700) when missing. A
// fallback folder that is not a private folder of this user is never used,
// so whoever planted it can neither block the agent nor reach its socket:
// the agent serves from a fresh private folder made with mkdtemp
// (/tmp/vorlind-<uid>-XXXXXX/agent.sock) instead.
AgentSocketPath choose_agent_socket_path();

enum class ListenFailureKind {
  Busy,   // another live server owns the path
  Other,  // anything else; `text` says what
};

struct ListenFailure {
  ListenFailureKind kind = ListenFailureKind::Other;
  int code = 0;      // errno, 0 when none
  std::string text;  // "<message> (os error N)"
};

// Holds the path lock while the socket is ours; on destruction removes the
// socket file (only while it is still the one we bound) and unlocks.
class SocketPathOwnership {
 public:
  SocketPathOwnership() = default;
  SocketPathOwnership(std::string path, int lock_fd, dev_t device, ino_t inode);
  ~SocketPathOwnership();
  SocketPathOwnership(SocketPathOwnership&& other) noexcept;
  SocketPathOwnership& operator=(SocketPathOwnership&& other) noexcept;
  SocketPathOwnership(const SocketPathOwnership&) = delete;
  SocketPathOwnership& operator=(const SocketPathOwnership&) = delete;

  const std::string& path() const { return path_; }
  bool owns() const { return lock_fd_ >= 0; }
  void release();

 private:
  std::string path_;
  int lock_fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

struct ListeningSocket {
  int fd = -1;  // a listening, non-blocking, close-on-exec SOCK_STREAM socket
  SocketPathOwnership ownership;
};

// Creates the parent folder (0700) when missing; refuses a parent that is not
// a directory of this user; then takes the path as described above and
// listens on it with mode 0600.
Result<ListeningSocket, ListenFailure> listen_agent_socket(const std::string& path, int backlog = 128);

}  // namespace vorlind::platform
