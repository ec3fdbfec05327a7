#pragma once
// The text of an operating-system error: the system's message with trailing
// white space removed, then " (os error N)".
#include <string>
#include <string_view>

namespace vorlind {

std::string os_error_text(int error_number);
// os_error_text(errno), read at the call.
std::string last_os_error_text();
// The system's message alone, without the " (os error N)" tail.
std::string os_error_message(int error_number);
// The kind of an error number as error reports name it ("NotFound",
// "PermissionDenied", "StorageFull", ...; "Uncategorized" for the rest).
std::string_view io_error_kind(int error_number);

}  // namespace vorlind
