// The page's simple commands: the platform record, the key list, the agent
// status, the presence answer, the policy state and the two SSH set-up
// commands, which have nothing to do on this platform.
#include "activity/agent_status_json.h"
#include "platform/vault/credential_vault.h"
#include "shell/commands.h"
#include "shell/platform_profile.h"
#include "shell/reply_records.h"
#include "util/utf8.h"

namespace vorlind::shell {

namespace {

// The user's state folder as the program uses it ($XDG_STATE_HOME, else
// ~/.local/state): the rollback mark lives in the credential vault below it,
// so the page can name the folder that a backup put back would have to
// include. Null when no folder can be found.
Json state_folder() {
  auto vault = platform::FileCredentialVault::default_folder();  // <state>/io.vorlind.agent/credentials
  if (!vault) return Json(nullptr);
  return Json(utf8_lossy(vault->parent_path().parent_path().string()));
}

}  // namespace

CommandResult platform_info(const CommandContext& context) {
  KeyStore& store = *context.state->key_store;
  const bool presence_fixed = store.presence_fixed_at_creation();
  const bool pin_supported = store.pin_supported();
  const RollbackProtection rollback = store.rollback_protection();
  const PolicyAuthentication authentication = store.policy_authentication();
  Json algorithms = Json::array();
  for (KeyAlgorithm algorithm : store.supported_algorithms()) {
    algorithms.push_back(std::string(key_algorithm_text(algorithm)));
  }
  Json info = Json::object();
  info["os"] = std::string(kPlatformOs);
  info["backend"] = std::string(kPlatformBackend);
  info["endpoint"] = context.state->pipe_name;
  info["presence_label"] = std::string(kPresenceLabel);
  info["presence_fixed_at_creation"] = presence_fixed;
  info["hardware_backed"] = tcti_is_hardware(configured_tcti_setting());
  info["pin_supported"] = pin_supported;
  info["algorithms"] = std::move(algorithms);
  info["page_process_closed"] = context.app->page_process_closed();
  info["tray_shown"] = context.app->tray_shown();
  info["state_folder"] = state_folder();
  serialize_rollback_protection(info, "policy_rollback_protection", rollback);
  serialize_policy_authentication(info, "policy_authentication", authentication);
  return info;
}

CommandResult list_keys(const CommandContext& context) {
  auto keys = context.state->key_store->list_keys();
  if (!keys.ok()) return unexpected(format_store_error(keys.error()));
  Json reply = Json::array();
  for (KeyMeta& meta : keys.value()) reply.push_back(serialize_key_info(key_info_from_meta(std::move(meta))));
  return reply;
}

CommandResult agent_status(const CommandContext& context) {
  AgentStatus copy;
  {
    std::lock_guard lock(context.state->current_status->mutex);
    copy = context.state->current_status->status;
  }
  return agent_status_to_json(copy);
}

CommandResult submit_presence(const CommandContext& context, std::uint64_t id, bool approved) {
  std::optional<PresenceSender> sender;
  {
    PresencePrompts& prompts = *context.state->presence_prompts;
    std::lock_guard lock(prompts.mutex);
    auto it = prompts.entries.find(id);
    if (it != prompts.entries.end()) {
      sender.emplace(std::move(it->second));
      prompts.entries.erase(it);
    }
  }
  if (!sender || !sender->send(approved)) return unexpected(std::string("approval request has expired"));
  return Json(nullptr);
}

namespace {
constexpr const char* kNothingToConfigure =
    "Nothing to configure on Windows. ssh discovers the agent pipe automatically.";
}

CommandResult configure_ssh(const CommandContext&) { return Json(kNothingToConfigure); }

CommandResult sync_ssh_config(const CommandContext&) { return Json(kNothingToConfigure); }

CommandResult policy_state(const CommandContext& context) {
  return serialize_policy_state(policy_state_view(*context.state->key_store));
}

}  // namespace vorlind::shell
