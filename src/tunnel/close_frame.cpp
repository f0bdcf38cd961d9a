/*
 * Checks a received close payload and builds the close frame that answers it. close_answer reads a
 * big-endian code and a reason from the payload, and keeps them only when close_code_allowed and
 * is_utf8 both pass; anything else becomes the 1002 message. close_frame turns the resulting
 * CloseMessage into frame bytes, masked with a fresh key when asked.
 */
#include "tunnel/close_frame.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace zozide::tunnel {

namespace {

const CloseMessage protocol_violation{1002, "Protocol violation"};

}  // namespace

bool close_code_allowed(std::uint16_t code)
{
    // 1004 to 1006 and 1014 to 2999 fall outside, so 1005 or 2000 is refused while 1000 and 4999
    // are accepted.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

bool is_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs `extra` continuation bytes after it; when i + extra equals the size,
        // the last of them would lie past the end.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) ||
            cp > 0x10ffff) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

CloseMessage close_answer(std::string_view payload)
{
    if (payload.empty()) return {};
    // A single byte cannot hold a code, and a control frame's payload is limited to 125 bytes.
    if (payload.size() < 2 || payload.size() > 125) return protocol_violation;
    // The code comes first, in network order: bytes 0x03 0xE8 give 1000.
    auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                           static_cast<unsigned char>(payload[1]));
    std::string_view reason = payload.substr(2);
    if (!close_code_allowed(code) || !is_utf8(reason)) return protocol_violation;
    return {code, std::string(reason)};
}

std::string close_frame(const CloseMessage& close, bool masked)
{
    std::string payload;
    if (close.code) {
        payload.push_back(static_cast<char>(*close.code >> 8));
        payload.push_back(static_cast<char>(*close.code & 0xff));
        // Two code bytes plus at most 123 reason bytes keep the payload within 125.
        payload += close.reason.substr(0, 123);
    }
    std::string frame;
    // 0x88 is FIN with opcode 8, a close.
    frame.push_back(static_cast<char>(0x88));
    // The payload is at most 125 bytes, so its length fits in the seven bits; the top bit marks
    // the frame as masked.
    frame.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
    // The four key bytes follow the length, and the payload is XORed with them in turn, byte i
    // with key[i % 4].
    if (masked) {
        unsigned char key[4];
        if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("no random bytes for a mask");
        frame.append(reinterpret_cast<const char*>(key), sizeof key);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame + payload;
}

}  // namespace zozide::tunnel
