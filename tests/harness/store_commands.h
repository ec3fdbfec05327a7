#pragma once
// The harness's commands on the real key store (TPM through VORLIND_TCTI,
// data folder, vault and provider folder from the XDG variables), opened as
// the program opens it. Each command prints one JSON object on standard
// output: {"result": ..., "state": ...} on success, {"error": "<text>"} on
// failure (exit code 1). Store-changing commands go through the same guard as
// the shell's commands: lock the policy, unlock it with --policy-pin, act,
// lock it again.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_store.h"

namespace vorlind::harness {

// set-policy-pin, create, delete, confirm-migration, retry, discard, state.
bool is_store_command(std::string_view command);
// Runs one of them with the arguments that follow its name; the exit code.
int run_store_command(std::string_view command, const std::vector<std::string>& args);
// The usage lines of these commands, for --help.
std::string store_commands_help();

// The real store for `serve` (when no --soft-key is given); on failure the
// error's text.
std::shared_ptr<KeyStore> open_real_key_store(std::string& error_text);

}  // namespace vorlind::harness
