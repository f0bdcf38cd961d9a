#include "net/json_body.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "net/https_client.hpp"

namespace zozide::net {

namespace {

using nlohmann::json;

// The SAX reader of the compact rewrite: each event appends its text at once.
// A comma goes before every value or key that follows another in its
// container; none follows a key, whose value comes next. No stack is kept
// beyond the depth count, which stops the parse past max_json_depth.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}

    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) { return integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return integer(value); }
    bool number_float(json::number_float_t value, const std::string&)
    {
        // The parsed value as nlohmann writes it (1.50 as 1.5, 1E2 as 100.0).
        return scalar(json(value).dump());
    }
    bool string(std::string& value)
    {
        before_value();
        quoted(value);
        comma_ = true;
        return true;
    }
    bool binary(json::binary_t&) { return false; }  // JSON text holds none
    bool start_object(std::size_t) { return open('{'); }
    bool key(std::string& name)
    {
        if (comma_) out_ += ',';
        quoted(name);
        out_ += ':';
        after_key_ = true;
        return true;
    }
    bool end_object() { return close('}'); }
    bool start_array(std::size_t) { return open('['); }
    bool end_array() { return close(']'); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

private:
    void before_value()
    {
        if (after_key_) after_key_ = false;
        else if (comma_) out_ += ',';
    }

    bool scalar(std::string_view text)
    {
        before_value();
        out_ += text;
        comma_ = true;
        return true;
    }

    template <class Integer>
    bool integer(Integer value)
    {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return scalar(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    bool open(char bracket)
    {
        if (++depth_ > max_json_depth) return false;
        before_value();
        out_ += bracket;
        comma_ = false;
        return true;
    }

    bool close(char bracket)
    {
        --depth_;
        out_ += bracket;
        comma_ = true;
        return true;
    }

    // The escaping of to_compact_json: '"', '\\' and the control characters
    // (short forms where JSON has them, else \u00xx in lower case); the rest,
    // "/" and non-ASCII text included, unchanged. The parser has already
    // refused text that is no UTF-8.
    void quoted(std::string_view text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xf];
            }
        }
        out_.append(text.substr(plain));
        out_ += '"';
    }

    std::string& out_;
    int depth_ = 0;
    bool comma_ = false;  // a value ended in the current container
    bool after_key_ = false;  // a key was written; its value comes next
};

// Walks the text of a BodyBlocks byte by byte, for the parser's input.
class BlockIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BlockIterator(const std::string* block, const std::string* end) : block_(block), end_(end) { skip_ended(); }

    reference operator*() const { return (*block_)[at_]; }
    BlockIterator& operator++()
    {
        ++at_;
        skip_ended();
        return *this;
    }
    BlockIterator operator++(int)
    {
        BlockIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const BlockIterator& other) const { return block_ == other.block_ && at_ == other.at_; }

private:
    void skip_ended()
    {
        while (block_ != end_ && at_ == block_->size()) {
            ++block_;
            at_ = 0;
        }
    }

    const std::string* block_;
    const std::string* end_;
    std::size_t at_ = 0;
};

}  // namespace

void BodyBlocks::append(std::span<const char> piece)
{
    size_ += piece.size();
    while (!piece.empty()) {
        if (blocks_.empty() || blocks_.back().size() == block_size_) {
            blocks_.emplace_back();
            blocks_.back().reserve(block_size_);
        }
        std::string& block = blocks_.back();
        const std::size_t n = std::min(piece.size(), block_size_ - block.size());
        block.append(piece.data(), n);
        piece = piece.subspan(n);
    }
}

Expected<nlohmann::json> parse_json_body(const std::string& body)
{
    // The callback sees each array and object as it starts, with the number of
    // containers around it. One that starts too deep is dropped (the parser
    // still walks past it, in its loop) and fails the whole body.
    bool too_deep = false;
    const json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(body, limit, false);
    if (too_deep || value.is_discarded()) return make_error(decoding_error);
    return value;
}

Expected<std::string> compact_json_body(const BodyBlocks& body)
{
    std::string out;
    out.reserve(body.size());  // compact text is seldom longer than the device's
    CompactWriter writer(out);
    const std::string* first = body.blocks().data();
    const std::string* last = first + body.blocks().size();
    if (!json::sax_parse(BlockIterator(first, last), BlockIterator(last, last), &writer))
        return make_error(decoding_error);
    return out;
}

}  // namespace zozide::net
