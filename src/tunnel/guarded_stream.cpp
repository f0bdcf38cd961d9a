/*
 * Gives each guard error its text and holds the two scanners that GuardedStream feeds with each
 * read: HeaderScanner counts the handshake's bytes, lines and reads up to its empty line, and
 * FrameScanner follows frame headers and skips payloads. Both keep their state between calls, so a
 * line or header split across reads resumes where the last call stopped.
 */
#include "tunnel/guarded_stream.hpp"

#include <algorithm>
#include <string>

namespace zozide::tunnel {

namespace {

class GuardCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tunnel guard"; }
    std::string message(int code) const override
    {
        switch (static_cast<guard_error>(code)) {
        case guard_error::handshake_too_large: return "handshake header block larger than 65536 bytes";
        case guard_error::too_many_header_lines: return "handshake with more than 124 header lines";
        case guard_error::handshake_too_slow: return "handshake sent in too many small reads";
        case guard_error::frame_too_large: return "frame larger than 16 MiB";
        }
        // A code outside the enum gets this generic text.
        return "tunnel guard error";
    }
};

}  // namespace

const boost::system::error_category& guard_category()
{
    // One instance for the program, since error_code compares categories by address.
    static const GuardCategory category;
    return category;
}

FrameScanner::Fed FrameScanner::feed(const unsigned char* p, std::size_t n)
{
    const unsigned char* const start = p;
    const unsigned char* const end = p + n;
    while (p < end) {
        if (remaining_ > 0) {
            // The payload skip is bounded by both the frame's remaining payload and this call's
            // bytes.
            std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, end - p));
            if (in_close_) {
                // The mask index is the byte's position in the payload, so unmasking stays correct
                // across reads.
                for (std::size_t i = 0; i < skip && close_payload_.size() < 126; ++i) {
                    unsigned char mask = masked_ ? key_[close_payload_.size() % 4] : 0;
                    close_payload_.push_back(static_cast<char>(p[i] ^ mask));
                }
            }
            p += skip;
            remaining_ -= skip;
            // used stops right after the control frame, so the caller keeps the rest for a later
            // read.
            if (remaining_ == 0 && frame_ended()) return {true, static_cast<std::size_t>(p - start)};
            continue;
        }
        header_[have_++] = *p++;
        if (have_ == 2) {
            unsigned len7 = header_[1] & 0x7f;
            // Second byte 0xFE (masked, 126) needs 2+2+4 = 8 header bytes.
            need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (have_ < 2 || have_ < need_) continue;
        std::uint64_t len = header_[1] & 0x7f;
        if (len == 126) {
            len = (std::uint64_t{header_[2]} << 8) | header_[3];
        } else if (len == 127) {
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | header_[i];
        }
        // The payload is refused from its header alone: a 127-form length of 2^24+1 fails before
        // any payload byte is read.
        if (limit_ != 0 && len > limit_) return {false, 0};
        const unsigned opcode = header_[0] & 0x0f;
        control_ = (opcode & 0x8) != 0;
        in_close_ = opcode == 0x8;
        masked_ = (header_[1] & 0x80) != 0;
        if (masked_) std::copy(header_.begin() + (need_ - 4), header_.begin() + need_, key_.begin());
        if (in_close_) close_payload_.clear();
        remaining_ = len;
        have_ = 0;
        need_ = 2;
        // A zero-length frame, such as an empty ping, ends here because no payload step will
        // follow.
        if (len == 0 && frame_ended()) return {true, static_cast<std::size_t>(p - start)};
    }
    return {true, n};
}

bool FrameScanner::frame_ended()
{
    if (in_close_) ++closes_done_;
    return stop_ && control_;
}

boost::system::error_code HeaderScanner::feed(const unsigned char* p, std::size_t n, std::size_t& used)
{
    ++reads_;
    // Counted per call before any byte is examined, so empty reads count too.
    if (reads_ > max_handshake_reads) return guard_error::handshake_too_slow;
    std::size_t i = 0;
    for (; i < n && !done_; ++i) {
        if (++bytes_ > max_handshake_bytes) return guard_error::handshake_too_large;
        unsigned char c = p[i];
        // Only CRLF ends a line; a bare LF is line content.
        if (c == '\n' && cr_) {
            if (line_length_ == 0) {
                done_ = true;
            } else if (++lines_ > max_header_lines + 1) {
                return guard_error::too_many_header_lines;
            }
            line_length_ = 0;
            cr_ = false;
            continue;
        }
        // A CR not followed by LF is counted late, once the next byte shows it did not end the
        // line.
        if (cr_) ++line_length_;  // a CR inside a line
        cr_ = c == '\r';
        if (!cr_) ++line_length_;
    }
    used = i;
    // After 64 reads the average must reach 128 bytes: 65 reads need 8,320.
    if (!done_ && reads_ > slow_read_grace && bytes_ < min_average_read * reads_) {
        return guard_error::handshake_too_slow;
    }
    return {};
}

}  // namespace zozide::tunnel
