#pragma once
// `vorlind-harness shell`: the desktop shell without a window, for end-to-end
// tests. It runs the real shell state (the real key store, the activity log in
// the data folder, the prompt maps), the real agent on a socket with the
// shell's own hooks and status sink, and the real command dispatcher, with a
// fake application in place of the desktop layer.
//
// Standard input, one JSON object per line:
//   {"cmd": NAME, "args": {...}, "id": ANY}     a page command ("id" optional,
//                                               echoed in the reply)
//   {"script": NAME, ...}                       drives the fake application or
//                                               the harness (see kShellUsage)
// Standard output, one JSON object per line:
//   {"ok": VALUE} / {"error": TEXT}             a command's reply (with "id")
//   {"event": NAME, "payload": VALUE}           an event sent to the page
//   {"app": WHAT, ...}                          a request to the application
//                                               (show/focus window, picker, exit)
//   {"harness_error": TEXT}                     a line the harness did not understand
// At the end of input the harness waits for the replies of running task
// commands, then stops the agent and exits 0.
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::harness {

extern const char* const kShellUsage;

bool is_shell_command(std::string_view command);
// Runs the shell with the arguments after "shell"; the exit code.
int run_shell_command(const std::vector<std::string>& args);

}  // namespace vorlind::harness
