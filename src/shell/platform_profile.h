#pragma once
// What platform_info tells the page about this build: Linux, the TPM back end,
// the system's authentication as the presence check, whether the TPM is the
// machine's own or a simulator, and whether the page's process is closed to
// the user's other programs ("page_process_closed").
#include <optional>
#include <string>
#include <string_view>

namespace vorlind::shell {

inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kPlatformBackend = "tpm";
inline constexpr std::string_view kPresenceLabel = "system authentication";

// True when the TCTI reaches this machine's own TPM: the "device" module or
// the resource manager ("tabrmd"), or no configuration once one of the
// machine's TPMs has answered (before that nothing is claimed). A simulator
// (swtpm, mssim, a command) is never shown as hardware.
bool tcti_is_hardware(const std::optional<std::string>& tcti);

// The configured TCTI (VORLIND_TCTI), or none for this machine's own TPM.
std::optional<std::string> configured_tcti_setting();

}  // namespace vorlind::shell
