/*
 * Asks OpenSSH, through `ssh -G`, which host name, port and HostKeyAlias a typed name resolves to.
 * resolve_ssh_destination checks the name, builds the command line and an environment whose HOME
 * is `home`, and passes them to run_bounded. run_bounded spawns ssh in its own process group and
 * reads its standard output and error through pipes, under one deadline and an output cap. When
 * either limit is passed, it kills the group. A failed exit becomes an error carrying the cleaned
 * first line of standard error, and a clean exit is parsed for the three settings.
 */
#include "shell/ssh_host_resolution.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "util/os_error.h"
#include "util/utf8.h"

extern char** environ;

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHostNameBytes = 253;
// Enough of standard error for the line that says why ssh failed.
constexpr std::size_t kKeptErrorBytes = 4096;
// At most this many code points of ssh's error line are shown; a longer line is cut and ends in
// "…".
constexpr std::size_t kShownErrorChars = 200;

// Reads the real user's home from the passwd database. The result is nullopt when the lookup
// fails, finds no entry, the entry does not fit the 16 KiB buffer, or its folder is not absolute.
std::optional<fs::path> passwd_home() {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

// fs::equivalent compares the files themselves and yields false on any error, such as a missing
// folder. Then the normalised texts are compared, so "/home/u/" and "/home/u/." still match.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// The ssh command line: the configuration is the one of `home` (see the header).
std::vector<std::string> ssh_arguments(const fs::path& ssh, std::string_view name, const fs::path& home) {
  std::vector<std::string> argv{ssh.string(), "-T"};
  const auto own_home = passwd_home();
  if (!own_home || !same_folder(home, *own_home)) {
    const fs::path config = home / ".ssh" / "config";
    std::error_code error;
    // Only a path that does not exist counts as absent, so a dangling link is still passed to -F.
    // "-F none" keeps ssh from reading the passwd home's config instead.
    const bool absent = fs::symlink_status(config, error).type() == fs::file_type::not_found;
    argv.insert(argv.end(), {"-F", absent ? std::string("none") : config.string()});
  }
  // "--" ends ssh's options. When home is the passwd home and the name is "myhost", the line is:
  // ssh -T -G -- myhost.
  argv.insert(argv.end(), {"-G", "--", std::string(name)});
  return argv;
}

// Every HOME entry is dropped and exactly one is appended; matching the prefix "HOME=" keeps names
// such as HOMEDIR.
std::vector<std::string> environment_with_home(const fs::path& home) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) != 0) env.emplace_back(*entry);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// O_CLOEXEC keeps both ends out of the child, except where dup2 gives them a new number. A failed
// pipe2 leaves both ends at -1, so ok() is false.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Waits for the child until `deadline`; nullopt when it has not exited by then.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    // Checks every 5 ms without blocking. A waitpid failure other than EINTR is returned as -1,
    // which the caller reports as a lost exit status.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends the child's process group (the child is not reaped yet, so the group
// id is still its own) and reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Runs argv[0] (an absolute path, no shell) with `env`, standard input from
// /dev/null and no other inherited descriptor, within the limits.
Result<Finished, std::string> run_bounded(std::vector<std::string> argv, std::vector<std::string> env,
                                          const SshQueryLimits& limits, const std::string& what) {
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) return unexpected(what + " could not be started: " + last_os_error_text());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // This action runs after the dup2 actions, so descriptors 0 to 2 are kept and every other one,
  // the original pipe ends included, is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Process group 0 makes the child lead a group of its own, which kill(-pid) reaches along with
  // whatever ssh started. The empty mask and default handling keep this process's blocked or
  // ignored signals from passing to ssh.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argv_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno, hence os_error_text(spawned).
  if (spawned != 0) return unexpected(what + " could not be started: " + os_error_text(spawned));
  // The parent's copies of the write ends are closed, so that a read sees end of file once the
  // child and whatever it started close theirs.
  out.close_write();
  err.close_write();

  // One deadline covers the reading and the final wait. With the default 5 s, the late message
  // ends in "gave no answer within 5000 ms".
  const Clock::time_point deadline = Clock::now() + limits.time;
  const std::string late = what + " gave no answer within " + std::to_string(limits.time.count()) + " ms";
  // Readable once the child has ended (older kernels: checked every few ms).
  const int exited_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  Finished finished;
  std::optional<int> status;
  bool out_open = true;
  bool err_open = true;
  // Kills and reaps only a child that has not been reaped yet, since a reaped pid could name
  // another process. The pipes close with their Pipe objects.
  auto give_up = [&](std::string text) -> Result<Finished, std::string> {
    if (!status) kill_and_reap(pid);
    if (exited_fd >= 0) ::close(exited_fd);
    return unexpected(std::move(text));
  };
  while (out_open || err_open) {
    if (!status) {
      int raw = 0;
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) status = raw;
      if (done < 0 && errno != EINTR) status = -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return give_up(late);
    // Once ssh has ended, only what is already written is read: a process it
    // left behind may hold the pipes open.
    long long wait_ms = std::min<long long>(left, exited_fd >= 0 ? 1000 : 10);
    if (status) wait_ms = 0;
    pollfd fds[3] = {{out_open ? out.read_end() : -1, POLLIN, 0},
                     {err_open ? err.read_end() : -1, POLLIN, 0},
                     {status ? -1 : exited_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) return give_up(what + " could not be read: " + last_os_error_text());
    if (ready == 0 && status) break;
    char buffer[16384];
    // Only the pipes are read; the pidfd only wakes poll. After an interrupted poll, ready is not
    // positive, so revents are not looked at.
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0) {
        // The cap applies to standard output only. With the default 1048576 bytes, holding 1048000
        // and reading 1000 more ends the run.
        if (finished.out.size() + static_cast<std::size_t>(n) > limits.output_bytes) {
          return give_up(what + " printed more than " + std::to_string(limits.output_bytes) + " bytes");
        }
        finished.out.append(buffer, static_cast<std::size_t>(n));
      } else if (finished.err.size() < kKeptErrorBytes) {
        finished.err.append(buffer, std::min(static_cast<std::size_t>(n), kKeptErrorBytes - finished.err.size()));
      }
    }
  }
  if (exited_fd >= 0) ::close(exited_fd);
  if (!status) status = wait_until(pid, deadline);
  if (!status) {
    kill_and_reap(pid);
    return unexpected(late);
  }
  if (*status < 0) return unexpected(what + " ended, but its exit status was lost");
  finished.status = *status;
  return finished;
}

// For example, "\nssh: Could not resolve hostname h\r\nmore" gives "ssh: Could not resolve
// hostname h". Leading line ends are skipped, control characters removed, and text past 200 code
// points replaced by "…".
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string line = utf8_lossy(text);
  std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  const std::u32string chars = decode_utf8(line);
  if (chars.size() > kShownErrorChars) line = encode_utf8(chars.substr(0, kShownErrorChars)) + "…";
  return line;
}

}  // namespace

// The port is compared as text: hostname "myhost" on "22" gives "myhost", and on "2222" gives
// "[myhost]:2222". An alias wins on any port.
std::string SshDestination::known_hosts_name() const {
  if (host_key_alias) return *host_key_alias;
  if (port == "22") return hostname;
  return "[" + hostname + "]:" + port;
}

bool is_plain_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameBytes || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

Result<SshDestination, std::string> resolve_ssh_destination(std::string_view name, const fs::path& home,
                                                            const fs::path& ssh, SshQueryLimits limits) {
  const std::string what = ssh.string() + " -G " + std::string(name);
  if (!is_plain_host_name(name)) return unexpected(what + " was not run: " + utf8_lossy(name) + " is no host name");
  auto run = run_bounded(ssh_arguments(ssh, name, home), environment_with_home(home), limits, what);
  if (!run) return unexpected(std::move(run).error());
  if (WIFSIGNALED(run->status)) {
    return unexpected(what + " was ended by signal " + std::to_string(WTERMSIG(run->status)));
  }
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    const std::string said = first_line(run->err);
    return unexpected(what + " failed with status " + std::to_string(WEXITSTATUS(run->status)) +
                      (said.empty() ? std::string() : ": " + said));
  }

  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> alias;
  std::string_view rest = run->out;
  // Each line is "key value", split at the first space. Lines without a space are skipped, and
  // only the first value of each key is kept.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, space);
    const std::string value = utf8_lossy(line.substr(space + 1));
    if (key == "hostname" && !hostname) hostname = value;
    if (key == "port" && !port) port = value;
    if (key == "hostkeyalias" && !alias) alias = value;
  }
  if (!hostname || hostname->empty() || !port || port->empty()) {
    return unexpected(what + " printed no host name and port");
  }
  return SshDestination{std::move(*hostname), std::move(*port), std::move(alias)};
}

}  // namespace vorlind::shell
