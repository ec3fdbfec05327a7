#include "shell/shell_hooks.h"

namespace vorlind::shell {

ShellAgentHooks::ShellAgentHooks(std::shared_ptr<const ShellApp> app, std::shared_ptr<ActivityLog> activity_log,
                                 std::shared_ptr<KeyStore> key_store, std::shared_ptr<PinPrompts> pin_prompts,
                                 std::shared_ptr<PresencePrompts> presence_prompts,
                                 std::shared_ptr<PromptIdCounter> prompt_id_counter, ApprovalSettings settings)
    : app_(std::move(app)),
      activity_log_(std::move(activity_log)),
      key_store_(std::move(key_store)),
      pin_prompts_(std::move(pin_prompts)),
      presence_prompts_(std::move(presence_prompts)),
      prompt_id_counter_(std::move(prompt_id_counter)),
      settings_(std::move(settings)) {}

ShellStatusSink::ShellStatusSink(std::shared_ptr<const ShellApp> app, std::shared_ptr<CurrentStatus> current_status)
    : app_(std::move(app)), current_status_(std::move(current_status)) {}

}  // namespace vorlind::shell
