#include "shell/shell_hooks.h"

namespace vorlind::shell {

ShellAgentHooks::ShellAgentHooks(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state,
                                 ApprovalSettings settings)
    : app_(std::move(app)), state_(std::move(state)), settings_(std::move(settings)) {}

ShellStatusSink::ShellStatusSink(std::shared_ptr<const ShellApp> app, std::shared_ptr<AppState> state)
    : app_(std::move(app)), state_(std::move(state)) {}

}  // namespace vorlind::shell
