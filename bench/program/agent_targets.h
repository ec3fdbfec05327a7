#pragma once
// The agents the program bench compares, and what it reads of their
// processes: a canned-answer echo server (the floor of one round trip over a
// Unix socket), OpenSSH's ssh-agent with its keys, and the CPU time, resident
// memory and CPU placement of a process with all its descendants.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/agent_client.h"
#include "tests/support/child_process.h"

namespace vorlind::bench {

// A forked process that answers every frame on `socket` with `reply` (framed),
// whatever the frame held, for any number of connections at once. Fork it
// before the bench starts threads.
class EchoServer {
 public:
  EchoServer(std::filesystem::path socket, testing::ByteVector reply);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// ssh-agent -D on `dir`/ssh-agent.sock holding `keys` new ECDSA P-256 keys.
class SshAgent {
 public:
  SshAgent(const std::filesystem::path& dir, int keys);
  bool ready() const { return ready_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<testing::BackgroundProgram> process_;
  bool ready_ = false;
};

// `root` and every process below it, found through /proc.
std::vector<pid_t> process_tree(pid_t root);
// The CPU time each thread of a process tree has run so far, in
// microseconds, by thread id.
using CpuSample = std::map<long, double>;
CpuSample tree_cpu_sample(pid_t root);
// The CPU time the tree ran between two samples: a thread in both counts its
// difference, a thread born in between all its time. A thread that ended in
// between is not counted (a sum over the tree would drop by all it ever ran).
double cpu_micros_between(const CpuSample& before, const CpuSample& after);
// VmRSS of one process in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid);
// The first descendant of `root` whose command name (/proc/PID/comm) starts
// with `name`.
std::optional<pid_t> find_descendant(pid_t root, const std::string& name);
// Bytes the process has read through read(2) and the like (/proc/PID/io
// rchar); 0 when it cannot be read.
long long read_bytes(pid_t pid);
// Every thread of every process of the tree, and the calling thread, on the
// one CPU `cpu` (threads created later inherit it from their creator).
void pin_tree_to_cpu(pid_t root, int cpu);
void pin_self_to_cpu(int cpu);

// The frame an agent answers a list request with when it holds `keys` keys:
// what the echo server repeats.
testing::ByteVector canned_identities_answer(int keys);

}  // namespace vorlind::bench
