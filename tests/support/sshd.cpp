/*
 * Starts a private sshd on a loopback port for tests and gives ssh clients matching options. The
 * constructor makes a host key and records its public line and SHA-256 fingerprint. It then writes
 * authorized_keys and retries writing a config and launching sshd until the port accepts
 * connections. A free port is found by binding port 0 and closing the socket, so sshd binds it
 * later. The destructor stops the process, and log() reads sshd's log file.
 */
#include "tests/support/files.h"
#include "tests/support/sshd.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;

// True once something listens on the loopback port, which is how startup is detected.
bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// The value-initialized port 0 lets the kernel pick a free port; the socket is closed before
// returning, so another process may take it first.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

LocalSshd::LocalSshd(const fs::path& folder, const std::vector<std::string>& authorized_keys,
                     const std::vector<std::string>& extra_config, const std::string& host_key_type)
    : folder_(folder) {
  fs::create_directories(folder_);
  // sshd refuses to start without its privilege-separation folder.
  fs::create_directories("/run/sshd");
  const fs::path host_key = folder_ / ("host_" + host_key_type);
  // No passphrase and an empty comment; the public line is then trimmed of trailing spaces so it
  // holds only type and key.
  auto made = run_program({"ssh-keygen", "-q", "-t", host_key_type, "-N", "", "-C", "", "-f", host_key.string()});
  if (made.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
  host_public_key_ = first_line(read_file(host_key.string() + ".pub"));
  while (!host_public_key_.empty() && host_public_key_.back() == ' ') host_public_key_.pop_back();
  auto fingerprint = run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", host_key.string() + ".pub"});
  std::istringstream fields(fingerprint.out);
  std::string bits;
  // ssh-keygen -l prints the bit count first and the fingerprint second.
  fields >> bits >> host_key_fingerprint_;

  authorize(authorized_keys);
  // Each attempt picks a fresh port, so a port taken in the meantime or an sshd that exits early
  // costs one try, up to five.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    const fs::path config = folder_ / "sshd_config";
    {
      std::ofstream out(config);
      out << "ListenAddress 127.0.0.1:" << port_ << "\n"
          << "HostKey " << host_key.string() << "\n"
          << "AuthorizedKeysFile " << (folder_ / "authorized_keys").string() << "\n"
          << "PidFile none\n"
          << "UsePAM no\n"
          << "StrictModes no\n"
          << "PermitRootLogin yes\n"
          << "PubkeyAuthentication yes\n"
          << "PasswordAuthentication no\n"
          << "KbdInteractiveAuthentication no\n"
          << "AllowAgentForwarding yes\n"
          << "LogLevel DEBUG1\n";
      for (const auto& line : extra_config) out << line << "\n";
    }
    process_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-f", config.string(), "-E", (folder_ / "sshd.log").string()});
    // Also stops waiting when sshd exits, so a bad config fails fast instead of taking the full
    // ten seconds.
    bool up = wait_until([&] { return port_accepts(port_) || !process_->running(); }, std::chrono::seconds(10));
    if (up && process_->running()) return;
    process_.reset();
  }
  throw std::runtime_error("sshd did not start: " + log());
}

// Truncates and rewrites the file; sshd reads AuthorizedKeysFile on each login, so later calls
// change which keys a running server accepts.
void LocalSshd::authorize(const std::vector<std::string>& authorized_keys) {
  std::ofstream keys(folder_ / "authorized_keys", std::ios::trunc);
  for (const auto& line : authorized_keys) keys << line << "\n";
}

LocalSshd::~LocalSshd() {
  if (process_) process_->stop();
}

std::string LocalSshd::known_hosts_line() const {
  // OpenSSH's bracketed host:port form, needed because the port is not 22.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + host_public_key_;
}

std::string LocalSshd::log() const { return read_file(folder_ / "sshd.log"); }

std::vector<std::string> ssh_client_options(const LocalSshd& server, const fs::path& known_hosts) {
  // Ignores user and global ssh configuration and known hosts, so only the given known_hosts file
  // can vouch for the host key. BatchMode makes a failure end the run instead of prompting.
  return {"-F", "/dev/null", "-p", std::to_string(server.port()), "-o", "UserKnownHostsFile=" + known_hosts.string(),
          "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=10"};
}

}  // namespace vorlind::testing
