/*
 * Helpers for the program benchmarks: a forked echo server that answers every length-framed
 * request with one fixed reply, an ssh-agent loaded with freshly made ECDSA keys, and /proc
 * readers over a process and its descendants. process_tree walks the children from /proc, and the
 * CPU, memory, read-byte, lookup and pinning helpers all build on it. A caller takes
 * tree_cpu_sample before and after some work and passes both to cpu_micros_between.
 * canned_identities_answer builds a message-12 body that EchoServer can send back unchanged.
 */
#include "bench/program/agent_targets.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace vorlind::bench {
namespace {

using testing::ByteVector;

// A stale socket file is unlinked first so bind does not fail on it. Returns -1 if bind or listen
// fails.
int listen_on(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection's bytes not yet forming a whole frame.
struct Connection {
  // Set to -1 once the peer closes or a read fails; such entries are erased at the end of the poll
  // pass.
  int fd;
  std::string pending;
};

// Poll loop of the echo child: never returns.
[[noreturn]] void serve_echo(int listener, const ByteVector& reply) {
  // The reply is framed once, up front, with its 4-byte length, so each answer is a single write.
  ByteVector framed;
  testing::put_u32(framed, static_cast<std::uint32_t>(reply.size()));
  framed.insert(framed.end(), reply.begin(), reply.end());
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  char buffer[65536];
  for (;;) {
    // fds is rebuilt on every pass: index 0 is the listener and index i is connections[i-1]. A
    // connection accepted during this pass is only polled from the next pass, which keeps those
    // indices aligned.
    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& c : connections) fds.push_back(pollfd{c.fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, simply polls again.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back({fd, {}});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection& c = connections[i - 1];
      ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.pending.append(buffer, static_cast<std::size_t>(got));
      // Every complete frame gets the same reply, whatever it holds. Several frames from one read
      // each get a reply, and a partial frame waits for more bytes. For example, 14 pending bytes
      // whose length field says 10 produce one reply and leave nothing pending.
      while (c.pending.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.pending.data());
        std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (c.pending.size() < 4 + length) break;
        c.pending.erase(0, 4 + length);
        // After a short write the remaining frames stay pending until this connection's next
        // readable pass.
        if (::write(c.fd, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) break;
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
}

// Returns the fields from the stat file's third field onward. The result is empty when the process
// is gone or the line has no ')'.
std::vector<std::string> stat_fields(pid_t pid) {
  // Read through the stream, which turns the error of a process that ended
  // meanwhile into a failed read (no fields) instead of an exception.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The command name may hold spaces and parentheses: fields start after the
  // last ')'.
  auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  // Skips the ')' and the space after it.
  std::istringstream rest(text.substr(close + 2));
  // Field 3 (state) is fields[0].
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

// The parent listens, then forks. The child serves forever, and the parent closes its own copy of
// the listener. If listening fails, no child is started.
EchoServer::EchoServer(std::filesystem::path socket, ByteVector reply) : socket_(std::move(socket)) {
  int listener = listen_on(socket_);
  if (listener < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) serve_echo(listener, reply);
  ::close(listener);
}

// Only a started child (pid above 0) is killed. It is reaped with waitpid before its socket file
// is removed.
EchoServer::~EchoServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  std::filesystem::remove(socket_);
}

// Each key is a P-256 ECDSA key with an empty passphrase and the comment benchN. A failed
// ssh-keygen returns before ssh-agent is started, and ready_ is set here only if ssh-add of every
// key exits 0.
SshAgent::SshAgent(const std::filesystem::path& dir, int keys) : socket_(dir / "ssh-agent.sock") {
  std::vector<std::string> add{"ssh-add", "-q"};
  for (int k = 0; k < keys; ++k) {
    const auto key = dir / ("ssh-agent-key" + std::to_string(k));
    auto made = testing::run_program({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C",
                                      "bench" + std::to_string(k), "-f", key.string()});
    if (made.exit_code != 0) return;
    add.push_back(key.string());
  }
  process_ = std::make_unique<testing::BackgroundProgram>(
      std::vector<std::string>{"ssh-agent", "-D", "-a", socket_.string()});
  if (!testing::wait_until([&] { return std::filesystem::exists(socket_); })) return;
  testing::ProgramOptions options;
  options.env["SSH_AUTH_SOCK"] = socket_.string();
  ready_ = testing::run_program(add, options).exit_code == 0;
}

// Maps each parent to its children using every numeric /proc entry, where fields[1] is the parent
// pid. It then walks breadth-first from root, which is always first in the result. A process that
// ends during the scan yields no fields and is left out.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto fields = stat_fields(pid);
    if (fields.size() > 1) children.emplace(std::stoi(fields[1]), pid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

CpuSample tree_cpu_sample(pid_t root) {
  // Each thread's time on a CPU in nanoseconds (schedstat), which the
  // kernel keeps exactly; utime and stime count 10 ms ticks, coarser than a
  // whole batch of requests. A process without schedstat counts its ticks.
  static const double micros_per_tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Keys are thread ids. A process whose threads have no readable schedstat is keyed by its
  // negated pid instead, so it cannot collide with a thread id.
  CpuSample sample;
  for (pid_t pid : process_tree(root)) {
    bool counted = false;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
      std::ifstream schedstat(task.path() / "schedstat");
      double nanos = 0;
      if (schedstat >> nanos) {
        sample[std::stol(task.path().filename().string())] = nanos / 1000.0;
        counted = true;
      }
    }
    if (counted) continue;
    auto fields = stat_fields(pid);
    // utime and stime are fields 14 and 15.
    if (fields.size() > 12) sample[-pid] = (std::stod(fields[11]) + std::stod(fields[12])) * micros_per_tick;
  }
  return sample;
}

// An id present only in `after`, such as a thread started between the samples, adds its whole
// time; an id present only in `before` is ignored. For example, before {5: 100} and after {5: 250,
// 9: 40} gives 190.
double cpu_micros_between(const CpuSample& before, const CpuSample& after) {
  double micros = 0;
  for (const auto& [id, value] : after) {
    auto earlier = before.find(id);
    micros += earlier == before.end() ? value : value - earlier->second;
  }
  return micros;
}

// Returns 0 when the status file cannot be read or has no VmRSS line.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Returns the first match in breadth-first order, never root. The match is a prefix test of `name`
// against the command name.
std::optional<pid_t> find_descendant(pid_t root, const std::string& name) {
  for (pid_t pid : process_tree(root)) {
    if (pid == root) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind(name, 0) == 0) return pid;
  }
  return std::nullopt;
}

// rchar counts every byte the process read through read-type calls, including socket and cached
// reads, not only disk reads. Returns 0 when the io file cannot be read.
long long read_bytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Pins every thread that exists at the time of the call; threads or processes started later are
// not pinned. Errors from sched_setaffinity are ignored.
void pin_tree_to_cpu(pid_t root, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  for (pid_t pid : process_tree(root)) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
      ::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
    }
  }
}

// Pid 0 means the calling thread only.
void pin_self_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

ByteVector canned_identities_answer(int keys) {
  // Message 12: per key an ecdsa-sha2-nistp256 blob of the real size (104
  // bytes) and a comment.
  ByteVector blob;
  testing::put_string(blob, std::string("ecdsa-sha2-nistp256"));
  testing::put_string(blob, std::string("nistp256"));
  testing::put_string(blob, ByteVector(65, 0x04));
  // The layout is the type 12, the key count, then for each key its blob and a comment
  // benchK@vorlind. The length frame is not included.
  ByteVector answer{12};
  testing::put_u32(answer, static_cast<std::uint32_t>(keys));
  for (int k = 0; k < keys; ++k) {
    testing::put_string(answer, blob);
    testing::put_string(answer, "bench" + std::to_string(k) + "@vorlind");
  }
  return answer;
}

}  // namespace vorlind::bench
