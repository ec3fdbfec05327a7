/*
 * Reads the VORLIND_TCTI environment setting and asks the TPM support code whether a setting
 * reaches this machine's TPM, passing an unset one as empty text.
 */
#include "shell/platform_profile.h"

#include <cstdlib>

#include "platform/tpm/esys_support.h"

namespace vorlind::shell {

bool tcti_is_hardware(const std::optional<std::string>& tcti) {
  return platform::esys::reaches_machine_tpm(tcti.value_or(""));
}

std::optional<std::string> configured_tcti_setting() {
  const char* value = std::getenv("VORLIND_TCTI");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vorlind::shell
