#include "shell/host_key_pinning.h"

#include <cerrno>
#include <system_error>

#include "agent/known_hosts.h"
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

std::string no_host_keys_error(const fs::path& path, const std::vector<std::string>& hosts) {
  std::string joined;
  for (const std::string& host : hosts) {
    if (!joined.empty()) joined += ", ";
    joined += host;
  }
  std::string text = "no supported host keys for " + joined + " were found in " + path_text(path);
  const std::vector<std::string> ported = known_hosts_names_with_port(path, hosts);
  if (!ported.empty()) {
    // Connecting again would only record the server under the same name.
    std::string names;
    for (const std::string& name : ported) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return text + "; it lists " + joined + " only as " + names +
           ", a server on another port, which a key cannot name: " + std::string(kOtherPortAdvice);
  }
  return text + "; connect once to record the host key, then retry (for a server on a port other than 22, " +
         std::string(kOtherPortAdvice) + ")";
}

Result<std::vector<std::string>, std::string> pin_known_host_keys(const ShellApp& app,
                                                                  const std::vector<std::string>& hosts) {
  // The home folder stands in for the profile folder: HOME, else the passwd entry.
  const auto home = home_directory();
  if (!home) return unexpected(std::string("could not locate ~/.ssh/known_hosts"));
  const fs::path default_path = *home / ".ssh" / "known_hosts";

  auto first = parse_known_hosts(default_path, hosts);
  if (first) {
    if (first->empty()) return unexpected(no_host_keys_error(default_path, hosts));
    return std::move(first).value();
  }
  if (!is_permission_denied(first.error())) return unexpected(known_hosts_read_error(default_path, first.error()));

  const fs::path start = default_path.has_parent_path() ? default_path.parent_path() : default_path;
  const auto chosen = app.pick_folder(std::string(kPickSshFolderTitle), start);
  if (!chosen) {
    return unexpected("could not read " + path_text(default_path) +
                      ". If this is the App Store or TestFlight build, macOS blocks ~/.ssh until you select "
                      "known_hosts (or the ~/.ssh folder) when asked");
  }
  const fs::path picked = known_hosts_path_for(*chosen);
  auto second = parse_known_hosts(picked, hosts);
  if (!second) return unexpected(known_hosts_read_error(picked, second.error()));
  if (second->empty()) return unexpected(no_host_keys_error(picked, hosts));
  return std::move(second).value();
}

}  // namespace vorlind::shell
