#include "shell/platform_profile.h"

#include <cstdlib>

namespace vorlind::shell {

bool tcti_is_hardware(const std::optional<std::string>& tcti) {
  if (!tcti || tcti->empty()) return true;
  std::string_view module = std::string_view(*tcti).substr(0, tcti->find(':'));
  return module == "device";
}

std::optional<std::string> configured_tcti_setting() {
  const char* value = std::getenv("VORLIND_TCTI");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vorlind::shell
