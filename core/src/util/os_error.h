#pragma once
// The text of an operating-system error: the system's message with trailing
// white space removed, then " (os error N)".
#include <string>

namespace vorlind {

std::string os_error_text(int error_number);
// os_error_text(errno), read at the call.
std::string last_os_error_text();

}  // namespace vorlind
