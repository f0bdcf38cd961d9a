// The I/O error text shown to users: the system's message for an error number
// followed by " (os error {code})". Pure; any thread.
#pragma once

#include <string>
#include <system_error>

namespace zozide::platform {

// "No such file or directory (os error 2)".
std::string io_error_text(int errnum);

// The text of an error code: the errno form above for system errors, the
// error's own message for any other category.
std::string io_error_text(const std::error_code& ec);

}  // namespace zozide::platform
