#include "shell/host_key_pinning.h"

#include <cerrno>
#include <system_error>

#include "agent/known_hosts.h"
#include "shell/ssh_host_resolution.h"
#include "store/tpm_key_store.h"
#include "util/os_error.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The reader reports OS errors by their text; access refused by the system is
// the one kind that sends the user to the picker.
bool is_permission_denied(const std::string& error) {
  return error == os_error_text(EACCES) || error == os_error_text(EPERM);
}

// The last component, ignoring one trailing separator ("/a/.ssh/" -> ".ssh").
fs::path last_component(const fs::path& path) {
  if (path.has_filename()) return path.filename();
  if (path.has_relative_path()) return path.parent_path().filename();
  return {};
}

}  // namespace

fs::path known_hosts_path_for(const fs::path& path) {
  const fs::path last = last_component(path);
  if (last == "known_hosts") return path;
  if (last == ".ssh") return path / "known_hosts";
  std::error_code error;
  if (fs::is_directory(path, error)) return path / "known_hosts";
  return path;
}

std::string known_hosts_read_error(const fs::path& path, const std::string& error) {
  return "read " + path_text(path) + ": " + error;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool is_pattern(std::string_view host) { return host.find_first_of("*?") != std::string_view::npos; }

// A name a key can hold as it stands.
bool usable_as_host(const std::string& name) {
  return normalize_host_patterns({name}) == std::vector<std::string>{name};
}

bool lists_a_key_for(const fs::path& path, const std::string& name) {
  auto found = read_known_host_keys(path, {name});
  return found && found->unlisted_hosts.empty();
}

std::string lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// How to make ssh record `host` under a name a key can hold. OpenSSH lowers
// the case of an alias as it does of a host name.
std::string alias_advice(const std::string& host, bool has_alias = false) {
  const std::string alias = lower_case(host);
  const std::string line = "\"HostKeyAlias " + alias + "\"";
  return (has_alias ? "use " + line + " instead" : "add " + line + " under \"Host " + host + "\" in ~/.ssh/config") +
         ", connect once with ssh " + host + ", then " +
         (alias == host ? std::string("retry") : "type " + alias + " as the host");
}

// What to do for `host`, which ssh names `destination` under another name
// than the one typed; never a guess at which key is meant.
std::string renamed_host_advice(const fs::path& path, const std::string& host, const SshDestination& destination) {
  const std::string recorded = destination.known_hosts_name();
  std::string text;
  if (destination.host_key_alias) {
    text = "ssh records the key of " + host + " under " + recorded + ", its HostKeyAlias";
  } else if (destination.port != "22") {
    text = "ssh connects to " + host + " on port " + destination.port + " and records its key as " + recorded;
  } else {
    text = "ssh connects to " + host + " as " + recorded + " and records its key under " + recorded;
  }
  if (!usable_as_host(recorded)) {
    return text + ", which no key can name: " + alias_advice(host, destination.host_key_alias.has_value());
  }
  if (!destination.host_key_alias) text += ", never under " + host;
  text += lists_a_key_for(path, recorded) ? ", and known_hosts lists it: type " + recorded + " as the host"
                                          : ": connect once with ssh " + host + ", then type " + recorded + " as the host";
  if (!destination.host_key_alias && lower_case(host) != recorded) text += ", or " + alias_advice(host);
  return text;
}

}  // namespace

std::string no_host_keys_error(const fs::path& path, const std::vector<std::string>& hosts, const fs::path& home) {
  std::vector<std::string> clauses;
  std::vector<std::string> connect_once;  // ssh records them under the name typed, or could not tell
  std::vector<std::string> unchecked;
  std::string unchecked_error;
  for (const std::string& host : hosts) {
    const std::vector<std::string> ported = known_hosts_names_with_port(path, {host});
    if (!ported.empty()) {
      // Connecting again would only record the server under the same name.
      clauses.push_back("it lists " + host + " only as " + joined(ported) +
                        ", a server on another port, which a key cannot name: " + std::string(kOtherPortAdvice));
      continue;
    }
    if (is_pattern(host)) {
      clauses.push_back(host + " is a pattern, and ssh records each server's key under the server's own name: "
                        "type the names of the servers");
      continue;
    }
    if (!is_plain_host_name(host)) {
      connect_once.push_back(host);
      continue;
    }
    // After one failure ssh is not asked again: whatever failed (ssh missing,
    // the configuration, no answer in time) would fail again, and each wait
    // adds to the user's.
    auto destination = unchecked.empty() ? resolve_ssh_destination(host, home)
                                         : Result<SshDestination, std::string>(unexpected(unchecked_error));
    if (!destination) {
      connect_once.push_back(host);
      unchecked.push_back(host);
      unchecked_error = std::move(destination).error();
      continue;
    }
    if (destination->known_hosts_name() == host) {
      connect_once.push_back(host);
      continue;
    }
    clauses.push_back(renamed_host_advice(path, host, *destination));
  }
  if (!connect_once.empty()) {
    const std::string whom = connect_once.size() == hosts.size() ? "" : "for " + joined(connect_once) + ", ";
    clauses.push_back(whom + "connect once to record the host key, then retry (for a server on a port other than 22, " +
                      std::string(kOtherPortAdvice) + ")");
  }
  if (!unchecked.empty()) {
    clauses.push_back("ssh could not be asked which name known_hosts records for " + joined(unchecked) + " (" +
                      unchecked_error + "): if your ssh configuration gives it a HostName or HostKeyAlias, type that "
                      "name instead");
  }
  std::string text = "no supported host keys for " + joined(hosts) + " were found in " + path_text(path);
  for (const std::string& clause : clauses) text += "; " + clause;
  return text;
}

Result<std::vector<std::string>, std::string> pin_known_host_keys(const ShellApp& app,
                                                                  const std::vector<std::string>& hosts) {
  // The home folder stands in for the profile folder: HOME, else the passwd entry.
  const auto home = home_directory();
  if (!home) return unexpected(std::string("could not locate ~/.ssh/known_hosts"));
  const fs::path default_path = *home / ".ssh" / "known_hosts";

  // Every host needs a key of its own: a strict key that names a host known_hosts
  // does not list could never sign for it.
  auto pinned = [&](const fs::path& path, KnownHostKeys found) -> Result<std::vector<std::string>, std::string> {
    if (!found.unlisted_hosts.empty()) return unexpected(no_host_keys_error(path, found.unlisted_hosts, *home));
    return std::move(found.fingerprints);
  };

  auto first = read_known_host_keys(default_path, hosts);
  if (first) return pinned(default_path, std::move(first).value());
  if (!is_permission_denied(first.error())) return unexpected(known_hosts_read_error(default_path, first.error()));

  const fs::path start = default_path.has_parent_path() ? default_path.parent_path() : default_path;
  const auto chosen = app.pick_folder(std::string(kPickSshFolderTitle), start);
  if (!chosen) {
    return unexpected("could not read " + path_text(default_path) +
                      ". If this is the App Store or TestFlight build, macOS blocks ~/.ssh until you select "
                      "known_hosts (or the ~/.ssh folder) when asked");
  }
  const fs::path picked = known_hosts_path_for(*chosen);
  auto second = read_known_host_keys(picked, hosts);
  if (!second) return unexpected(known_hosts_read_error(picked, second.error()));
  return pinned(picked, std::move(second).value());
}

}  // namespace vorlind::shell
