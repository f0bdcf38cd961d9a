/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than asked and
 * retrying when a signal interrupts it.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace zozide::platform {

void random_bytes(std::span<std::byte> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace zozide::platform
