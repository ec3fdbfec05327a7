#pragma once
// What platform_info tells the page about this build: Linux, the TPM back end,
// the system's authentication as the presence check, and whether the TPM is a
// device or a simulator.
#include <optional>
#include <string>
#include <string_view>

namespace vorlind::shell {

inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kPlatformBackend = "tpm";
inline constexpr std::string_view kPresenceLabel = "system authentication";

// True when the TCTI reaches a TPM device: no configuration (the TCTI
// loader's default, the kernel's device) or the "device" module. Any other
// module (swtpm, mssim, ...) is not shown as hardware.
bool tcti_is_hardware(const std::optional<std::string>& tcti);

// The configured TCTI (VORLIND_TCTI), or none for the loader's default.
std::optional<std::string> configured_tcti_setting();

}  // namespace vorlind::shell
