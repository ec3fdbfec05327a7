#include "tests/harness/store_commands.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "sshwire/blobs.h"
#include "store/key_store_opener.h"
#include "util/base64.h"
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

// Options of the form --name VALUE (repeatable) and bare flags.
struct Options {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;
  std::vector<std::string> positional;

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

std::optional<Options> parse_options(const std::vector<std::string>& args, const std::vector<std::string>& flag_names,
                                     std::string& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
    } else if (std::find(flag_names.begin(), flag_names.end(), arg) != flag_names.end()) {
      options.flags.push_back(arg);
    } else if (i + 1 < args.size()) {
      options.values.emplace_back(arg, args[++i]);
    } else {
      error = "option " + arg + " needs a value";
      return std::nullopt;
    }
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
    if (options.positional.size() != 1) return print_error("usage: set-policy-pin PIN");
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
    return print_result(discarded->string(), store);
  }
  return print_error("unknown command " + std::string(command));
}

}  // namespace

bool is_store_command(std::string_view command) {
  for (std::string_view known : {"set-policy-pin", "create", "delete", "confirm-migration", "retry", "discard", "state"}) {
    if (command == known) return true;
  }
  return false;
}

int run_store_command(std::string_view command, const std::vector<std::string>& args) {
  std::string error;
  auto options = parse_options(args, {"--strict"}, error);
  if (!options) return print_error(error);
  auto store = open_tpm_key_store();
  if (!store) return print_error("failed to open key store: " + format_store_error(store.error()));
  return run_on_store(**store, command, *options);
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
Store-changing commands lock the policy, unlock it with the policy PIN, act
and lock it again, as the desktop shell's guard does.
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
