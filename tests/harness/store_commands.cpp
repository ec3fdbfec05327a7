#include "tests/harness/store_commands.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "sshwire/blobs.h"
#include "store/key_store_opener.h"
#include "util/base64.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace vorlind::harness {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNeedsPolicyPin = "this operation requires the global policy PIN";

Json key_json(const KeyMeta& key) {
  return Json{{"id", key.id},
              {"name", key.name},
              {"algorithm", key.algorithm},
              {"public_key", key.algorithm + " " + base64_encode(key.public_blob) + " " + key.name + "@vorlind"},
              {"fingerprint", ssh_fingerprint(key.public_blob)},
              {"created_at", format_rfc3339(key.created_at)},
              {"require_hello", key.require_hello},
              {"require_pin", key.require_pin},
              {"hosts", key.hosts},
              {"destination_mode", std::string(destination_mode_text(key.destination_mode))},
              {"pinned_host_keys", key.pinned_host_keys}};
}

Json keys_json(const std::vector<KeyMeta>& keys) {
  Json out = Json::array();
  for (const KeyMeta& key : keys) out.push_back(key_json(key));
  return out;
}

Json status_json(const PolicyStatus& status) {
  Json out{{"status", std::string(policy_status_text(status.kind))}};
  if (status.has_detail()) out["detail"] = status.detail;
  return out;
}

Json state_json(TpmKeyStore& store) {
  PolicyAuthentication authentication = store.policy_authentication();
  Json auth{{"state", std::string(policy_authentication_text(authentication.kind))}};
  if (authentication.kind == PolicyAuthenticationKind::Unavailable) auth["detail"] = authentication.detail;
  return Json{{"policy", status_json(store.policy_status())},
              {"authentication", auth},
              {"rollback_protection", std::string(rollback_protection_text(store.rollback_protection()))},
              {"epoch", store.epoch()},
              {"keys", keys_json(*store.list_keys())},
              {"pending_migration_keys", keys_json(store.pending_migration_keys())}};
}

int print_error(std::string_view text) {
  std::cout << Json{{"error", std::string(text)}}.dump() << std::endl;
  return 1;
}

int print_result(Json result, TpmKeyStore& store) {
  std::cout << Json{{"result", std::move(result)}, {"state", state_json(store)}}.dump() << std::endl;
  return 0;
}

// What each command accepts: options with a value (repeatable), bare flags
// and how many positional arguments.
struct CommandSyntax {
  std::string_view name;
  std::vector<std::string_view> values;
  std::vector<std::string_view> flags;
  std::size_t positional = 0;
};

const std::vector<CommandSyntax>& command_syntax() {
  static const std::vector<CommandSyntax> table = {
      {"state", {}, {}, 0},
      {"set-policy-pin", {}, {}, 1},
      {"create", {"--policy-pin", "--name", "--pin", "--host", "--algorithm", "--pin-host-key"}, {"--strict"}, 0},
      {"delete", {"--policy-pin", "--id"}, {}, 0},
      {"confirm-migration", {"--policy-pin"}, {}, 0},
      {"retry", {}, {}, 0},
      {"discard", {"--policy-pin"}, {}, 0},
  };
  return table;
}

const CommandSyntax* find_syntax(std::string_view command) {
  for (const CommandSyntax& syntax : command_syntax()) {
    if (syntax.name == command) return &syntax;
  }
  return nullptr;
}

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The parsed command line: options of the form --name VALUE (repeatable),
// bare flags, positional arguments, or a request for help.
struct Options {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  bool help = false;

  std::optional<std::string> value(std::string_view name) const {
    for (const auto& [key, value] : values) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : values) {
      if (key == name) out.push_back(value);
    }
    return out;
  }
  bool flag(std::string_view name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

// Options the command does not take, a missing value or a positional
// argument too many are usage errors (the text names the argument).
Result<Options, std::string> parse_options(const CommandSyntax& syntax, const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (listed(syntax.flags, arg)) {
      options.flags.push_back(arg);
    } else if (listed(syntax.values, arg)) {
      if (i + 1 >= args.size()) return unexpected("option " + arg + " needs a value");
      options.values.emplace_back(arg, args[++i]);
    } else if (!arg.starts_with("--") && options.positional.size() < syntax.positional) {
      options.positional.push_back(arg);
    } else {
      return unexpected("unknown argument " + arg);
    }
  }
  if (options.positional.size() != syntax.positional) {
    return unexpected(std::string("missing argument"));
  }
  return options;
}

// The shell's guard around a policy-changing call: lock, unlock with the
// policy PIN when one is needed, act, lock; the PIN buffer is wiped on drop.
template <typename Action>
auto guarded(TpmKeyStore& store, const std::optional<std::string>& policy_pin, bool pin_step, Action&& action)
    -> decltype(action()) {
  store.lock_policy();
  if (pin_step && store.requires_policy_pin()) {
    if (!policy_pin) {
      store.lock_policy();
      return unexpected(StoreError::other(std::string(kNeedsPolicyPin)));
    }
    if (auto unlocked = store.unlock_policy(SecretBuffer(*policy_pin)); !unlocked) {
      store.lock_policy();
      return unexpected(std::move(unlocked).error());
    }
  }
  auto result = action();
  store.lock_policy();
  return result;
}

int run_on_store(TpmKeyStore& store, std::string_view command, const Options& options) {
  const auto policy_pin = options.value("--policy-pin");
  if (command == "state") return print_result(nullptr, store);

  if (command == "set-policy-pin") {
    auto set = guarded(store, std::nullopt, false,
                       [&] { return store.set_policy_pin(SecretBuffer(options.positional[0])); });
    if (!set) return print_error(format_store_error(set.error()));
    return print_result(nullptr, store);
  }
  if (command == "create") {
    CreateKeyRequest request;
    request.hosts = normalize_host_patterns(options.all("--host"));
    request.pinned_host_keys = options.all("--pin-host-key");
    if (auto pin = options.value("--pin")) request.pin = SecretBuffer(*pin);
    request.strict_destination = options.flag("--strict");
    if (auto algorithm = options.value("--algorithm")) {
      auto parsed = parse_key_algorithm(*algorithm);
      if (!parsed) return print_error("unknown algorithm " + *algorithm);
      request.algorithm = *parsed;
    }
    const std::string name = options.value("--name").value_or("");
    auto created = guarded(store, policy_pin, true, [&] { return store.create_key(name, request); });
    if (!created) return print_error(format_store_error(created.error()));
    return print_result(key_json(*created), store);
  }
  if (command == "delete") {
    const std::string id = options.value("--id").value_or("");
    auto deleted = guarded(store, policy_pin, true, [&] { return store.delete_key(id); });
    if (!deleted) return print_error(format_store_error(deleted.error()));
    return print_result(nullptr, store);
  }
  if (command == "confirm-migration") {
    auto confirmed = guarded(store, policy_pin, true, [&] { return store.confirm_migration(); });
    if (!confirmed) return print_error(format_store_error(confirmed.error()));
    return print_result(nullptr, store);
  }
  if (command == "retry") {
    auto retried = guarded(store, std::nullopt, false, [&] { return store.retry_policy_load(); });
    if (!retried) return print_error(format_store_error(retried.error()));
    return print_result(status_json(*retried), store);
  }
  if (command == "discard") {
    // As the shell: no PIN step while the anchor still needs setting up.
    const bool pin_step = store.policy_authentication().kind != PolicyAuthenticationKind::SetupRequired;
    auto discarded = guarded(store, policy_pin, pin_step, [&] { return store.discard_quarantined_policy(); });
    if (!discarded) return print_error(format_store_error(discarded.error()));
    Json outcome{{"backup", discarded->backup.string()},
                 {"resealed", discarded->resealed},
                 {"without_record", discarded->without_record},
                 {"new_policy_pin", discarded->new_policy_pin},
                 {"failure_after", discarded->failure_after ? Json(format_store_error(*discarded->failure_after))
                                                            : Json(nullptr)}};
    return print_result(std::move(outcome), store);
  }
  return print_error("unknown command " + std::string(command));
}

}  // namespace

bool is_store_command(std::string_view command) { return find_syntax(command) != nullptr; }

int run_store_command(std::string_view command, const std::vector<std::string>& args) {
  const CommandSyntax* syntax = find_syntax(command);
  if (syntax == nullptr) return print_error("unknown command " + std::string(command));
  auto options = parse_options(*syntax, args);
  if (!options) {
    std::cerr << "vorlind-harness " << command << ": " << options.error() << "\n\n" << store_commands_help();
    return 2;
  }
  if (options->help) {
    std::cout << store_commands_help();
    return 0;
  }
  auto store = open_tpm_key_store();
  if (!store) return print_error("failed to open key store: " + format_store_error(store.error()));
  return run_on_store(**store, command, options.value());
}

std::string store_commands_help() {
  return R"(serve without --soft-key serves the real TPM key store (opened as below).

Commands on the real key store (TPM from VORLIND_TCTI; data folder, provider
folder and vault from the XDG variables). Each prints one JSON line:
{"result": ..., "state": {...}} or {"error": "<text>"} with exit code 1.
  state                               policy status, authentication, epoch, keys
  set-policy-pin PIN                  first set-up of the global policy PIN
  create --policy-pin P --name N --pin PIN [--host H]... [--algorithm A]
         [--strict] [--pin-host-key FPR]...
                                      new TPM key; result: the key
  delete --policy-pin P --id ID       delete a key
  confirm-migration --policy-pin P    seal pending legacy keys
  retry                               load the policy again; result: the status
  discard [--policy-pin P]            back up quarantined metadata and recover
                                      the TPM keys; result: the backup path
                                      (backup), the keys resealed (resealed),
                                      how many lost their record
                                      (without_record), whether the PIN given
                                      is the policy PIN of a new policy key
                                      (new_policy_pin), and a failure after
                                      the reseal (failure_after, or null)
Store-changing commands lock the policy, unlock it with the policy PIN, act
and lock it again, as the desktop shell's guard does. --help after a command
prints this text; an argument that the command does not take ends it with
exit code 2.
)";
}

std::shared_ptr<KeyStore> open_real_key_store(std::string& error_text) {
  auto store = open_tpm_key_store();
  if (!store) {
    error_text = format_store_error(store.error());
    return nullptr;
  }
  return *store;
}

}  // namespace vorlind::harness
