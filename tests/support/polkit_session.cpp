/*
 * Sets up a throwaway polkit authority in a temporary folder. The constructor writes the action,
 * rule and bus configuration files and starts a dbus-daemon on a socket there. It then starts
 * polkitd in a private mount namespace whose polkit folders are bind-mounted from that folder.
 * ready_ becomes true only after each step has come up. The destructor stops the authority before
 * the bus it talks to.
 */
#include "tests/support/polkit_session.h"

#include <fstream>
#include <sstream>

#include "tests/support/files.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;

// Builds one JavaScript rule that gives every action the same result. SlowYes first runs a
// ten-second sleep through polkit.spawn, which delays the answer. None gives empty text, but the
// constructor writes no rules file for it.
std::string rule_text(PolkitRule rule) {
  std::string result;
  std::string before;
  switch (rule) {
    case PolkitRule::None:
      return "";
    case PolkitRule::Yes:
      result = "YES";
      break;
    case PolkitRule::No:
      result = "NO";
      break;
    case PolkitRule::AuthSelf:
      result = "AUTH_SELF";
      break;
    case PolkitRule::SlowYes:
      result = "YES";
      before = "  polkit.spawn([\"/bin/sleep\", \"10\"]);\n";
      break;
  }
  return "polkit.addRule(function(action, subject) {\n" + before + "  return polkit.Result." + result + ";\n});\n";
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  // Owner read-write and readable by everyone, so polkitd, running as its own user, can read the
  // rules and actions.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

void make_public_folder(const fs::path& path) {
  fs::create_directories(path);
  // Searchable and readable by everyone, so other users can reach the files inside.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

fs::path presence_action_file() {
  // The action sits with the presence layer. Not found through __FILE__: a
  // compiler cache that shares objects between checkouts makes that path
  // relative to the build folder.
  return fs::path(VORLIND_SOURCE_DIR) / "platform" / "presence" / "io.vorlind.agent.sign.policy";
}

PolkitSession::PolkitSession(PolkitRule rule, std::optional<fs::path> action_file, bool start_authority) {
  const fs::path root = dir_.path();
  // The other user reaches the bus socket through this folder.
  make_public_folder(root);
  const fs::path actions = root / "actions";
  const fs::path rules = root / "rules";
  // no-rules is mounted over the packaged rules folder, leaving the test's own rule as the only
  // one found.
  const fs::path no_rules = root / "no-rules";
  for (const auto& folder : {actions, rules, no_rules}) make_public_folder(folder);
  if (action_file) {
    // The action is copied under its own file name, keeping its .policy suffix.
    write_file(actions / action_file->filename(), read_file(*action_file));
  }
  if (rule != PolkitRule::None) write_file(rules / "10-test.rules", rule_text(rule));

  const fs::path socket = root / "system_bus_socket";
  // The bus lets every user own, send and receive anything. Clients authenticate with the EXTERNAL
  // mechanism.
  write_file(root / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>unix:path=" + socket.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <allow own=\"*\"/>\n"
             "    <allow send_destination=\"*\"/>\n"
             "    <allow receive_sender=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  // --print-address writes the bus address as the first stdout line. --nofork keeps the daemon as
  // the child that stop() ends.
  bus_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork",
                               "--print-address"},
      ProgramOptions{}, root / "bus.log");
  auto address = bus_->read_line(std::chrono::seconds(10));
  // Without an address the session stays not ready and polkitd is never started.
  if (!address || address->empty()) return;
  bus_address_ = *address;
  if (!start_authority) {
    ready_ = true;
    return;
  }

  // polkitd's folders are fixed; in its own mount namespace they are ours.
  const std::string script =
      "set -e\n"
      "mount --bind '" + actions.string() + "' /usr/share/polkit-1/actions\n"
      "mount --bind '" + rules.string() + "' /etc/polkit-1/rules.d\n"
      "mount --bind '" + no_rules.string() + "' /usr/share/polkit-1/rules.d\n"
      "exec /usr/lib/polkit-1/polkitd >>'" + (root / "polkitd.log").string() + "' 2>&1\n";
  // set -e ends the shell if any bind mount fails, so polkitd does not start on the packaged
  // folders. exec runs polkitd in place of the shell, with its output appended to polkitd.log.
  ProgramOptions options;
  // polkitd takes this variable as its system bus, connecting it to the test bus.
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address_;
  authority_ = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script}, options,
      root / "polkitd.log");
  // Waits up to twenty seconds for polkitd to own its name on the bus, stopping early if it exits.
  // Requiring it to still be running afterwards keeps an early exit from counting as ready.
  ready_ = wait_until([&] { return authority_answers() || !authority_->running(); }, std::chrono::seconds(20)) &&
           authority_->running();
}

PolkitSession::~PolkitSession() {
  // polkitd is stopped first, while the bus it is connected to is still up.
  if (authority_) authority_->stop();
  if (bus_) bus_->stop();
}

bool PolkitSession::authority_answers() const {
  auto reply = run_program({"dbus-send", "--bus=" + bus_address_, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.PolicyKit1"});
  // A failure to run dbus-send or reach the bus counts as no answer, as does a false reply.
  return reply.exit_code == 0 && reply.out.find("boolean true") != std::string::npos;
}

std::string PolkitSession::log() const {
  std::string text;
  for (const char* name : {"bus.log", "polkitd.log"}) {
    std::error_code ignored;
    // A missing log is skipped, and each present one is prefixed with its file name.
    if (fs::exists(dir_.path() / name, ignored)) text += std::string(name) + ":\n" + read_file(dir_.path() / name);
  }
  return text;
}

}  // namespace vorlind::testing
