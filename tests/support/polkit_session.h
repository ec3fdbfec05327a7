#pragma once
// A private polkit authority for one test: a dbus-daemon of its own standing
// in for the system bus, and polkitd in a mount namespace of its own, where
// the actions folder and both rules folders are folders of the test. Nothing
// system-wide changes, so suites run in parallel and leave nothing behind.
// Point DBUS_SYSTEM_BUS_ADDRESS at bus_address() for polkit's clients.
//
// Needs root (mount namespace); polkitd drops to its own user as usual, and
// root subjects are always authorized, so the client side runs as another
// user (other_user.h).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vorlind::testing {

// What the rules file answers for every action.
enum class PolkitRule {
  None,      // no rule: the action's defaults apply
  Yes,       // authorized without asking
  No,        // refused
  AuthSelf,  // ask the user (there is no authentication agent: not authorized)
  SlowYes,   // authorized, after about ten seconds (for cancelling a check)
};

class PolkitSession {
 public:
  // `action_file`: a .policy file to install; none leaves the actions folder
  // empty. `start_authority` false runs the bus alone (nobody answers).
  PolkitSession(PolkitRule rule, std::optional<std::filesystem::path> action_file,
                bool start_authority = true);
  ~PolkitSession();
  PolkitSession(const PolkitSession&) = delete;
  PolkitSession& operator=(const PolkitSession&) = delete;

  // Empty when the bus or polkitd did not come up (see log()).
  bool ready() const { return ready_; }
  const std::string& bus_address() const { return bus_address_; }
  // polkitd's and the bus's output, for failure messages.
  std::string log() const;

 private:
  bool authority_answers() const;

  TempDir dir_;
  std::string bus_address_;
  std::unique_ptr<BackgroundProgram> bus_;
  std::unique_ptr<BackgroundProgram> authority_;
  bool ready_ = false;
};

// The source file of the agent's action (io.vorlind.agent.sign).
std::filesystem::path presence_action_file();

}  // namespace vorlind::testing
