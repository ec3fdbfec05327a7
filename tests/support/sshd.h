#pragma once
// A private OpenSSH server for tests: 127.0.0.1 on a free high port, its own
// config, one host key (ed25519 unless asked) and authorized_keys in a folder of the test, no
// PAM, no strict modes. Stopped by pid when the object goes away.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vorlind::testing {

class LocalSshd {
 public:
  // `authorized_keys`: public-key lines allowed to log in (as the test's own
  // user). `extra_config`: more sshd_config lines. `host_key_type`: the
  // ssh-keygen -t of its one host key.
  LocalSshd(const std::filesystem::path& folder, const std::vector<std::string>& authorized_keys,
            const std::vector<std::string>& extra_config = {}, const std::string& host_key_type = "ed25519");
  ~LocalSshd();
  LocalSshd(const LocalSshd&) = delete;
  LocalSshd& operator=(const LocalSshd&) = delete;

  // Replaces the authorized_keys lines (read by sshd at each login).
  void authorize(const std::vector<std::string>& authorized_keys);

  int port() const { return port_; }
  // "ssh-ed25519 AAAA..." (or another type) of the server's host key.
  const std::string& host_public_key() const { return host_public_key_; }
  // "SHA256:..." of the host key.
  const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
  // "[127.0.0.1]:PORT ssh-ed25519 AAAA..." for a known_hosts file.
  std::string known_hosts_line() const;
  // sshd's own log (its -E file), for failure messages.
  std::string log() const;

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  std::string host_public_key_;
  std::string host_key_fingerprint_;
  std::unique_ptr<BackgroundProgram> process_;
};

// A free TCP port on 127.0.0.1 (bound and released; the caller binds it next).
int free_loopback_port();

// ssh client options for talking to a LocalSshd: its port, a known_hosts file
// holding its key, strict host-key checking, no user config, batch mode.
// Key choice is left to the caller (IdentityFile/IdentitiesOnly).
std::vector<std::string> ssh_client_options(const LocalSshd& server, const std::filesystem::path& known_hosts);

}  // namespace vorlind::testing
