#include "platform/io_error.hpp"

#include <cstring>

namespace zozide::platform {

std::string io_error_text(int errnum)
{
    char buf[256];
    // GNU strerror_r: returns a pointer to the message, which may or may not be buf.
    const char* message = strerror_r(errnum, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

std::string io_error_text(const std::error_code& ec)
{
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_error_text(ec.value());
    return ec.message();
}

}  // namespace zozide::platform
