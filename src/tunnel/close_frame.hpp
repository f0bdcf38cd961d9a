// The close of a tunnel connection: what a received close frame is answered
// with on its own connection and handed up to the relay as, and the bytes of
// that answer. Plain functions, used on the tunnel's worker.
//
// A close with a code that a close frame may carry (1000 to 1003, 1007 to
// 1013, 3000 to 4999) and a UTF-8 reason stands as it came; an empty close is
// answered and handed up empty; any other close (a code such as 999, 1005,
// 1006, 1015 or 5000, a one-byte payload, a reason that is no UTF-8, more than
// 125 bytes) becomes 1002 "Protocol violation".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zozide::tunnel {

struct CloseMessage {
    std::optional<std::uint16_t> code;  // none: an empty close
    std::string reason;

    bool operator==(const CloseMessage&) const = default;
};

bool close_code_allowed(std::uint16_t code);

// `payload` as received, unmasked.
CloseMessage close_answer(std::string_view payload);

// One whole close frame carrying `close`, masked with a fresh random key when
// `masked` (the client's side).
std::string close_frame(const CloseMessage& close, bool masked);

bool is_utf8(std::string_view text);

}  // namespace zozide::tunnel
