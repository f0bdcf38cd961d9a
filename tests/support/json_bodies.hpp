// Canned JSON bodies for the fake device's hostile and boundary replies:
// nesting of any depth, objects padded to an exact size, and a long listing
// made in pieces so that the device holds none of it whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace zozide::test {

enum class Nesting { arrays, objects, mixed };

// `depth` levels of containers, compact, an empty one innermost ("[[]]" is 2).
inline std::string nested(std::size_t depth, Nesting shape)
{
    std::string open, close;
    for (std::size_t level = 0; level < depth; ++level) {
        const bool array = shape == Nesting::arrays || (shape == Nesting::mixed && level % 2 == 0);
        const bool last = level + 1 == depth;
        open += array ? "[" : last ? "{" : "{\"k\":";
        close += array ? ']' : '}';
    }
    std::reverse(close.begin(), close.end());
    return open + close;
}

// `members` (compact object members, without braces) with a member "pad"
// added so that the object's text is exactly `size` bytes.
inline std::string padded_object(const std::string& members, std::size_t size)
{
    const std::string head = "{" + members + (members.empty() ? "" : ",") + "\"pad\":\"";
    const std::string tail = "\"}";
    if (head.size() + tail.size() > size) throw std::logic_error("padded_object: too small");
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A body of exactly `size` bytes (at least 3) of valid JSON, an array of
// zeros, made in pieces of `piece` bytes: for Reply::stream.
inline std::function<std::string()> zeros_array(std::size_t size, std::size_t piece = 1 << 20)
{
    if (size < 3) throw std::logic_error("zeros_array: too small");
    // "[0,0,...,0]" has an odd length; a leading space makes an even one.
    std::string head = size % 2 == 0 ? " [" : "[";
    std::string pairs;
    for (std::size_t i = 0; i < piece / 2 + 1; ++i) pairs += "0,";
    return [=, at = std::size_t(0)]() mutable {
        std::string out;
        while (out.size() < piece && at < size) {
            if (at < head.size()) {
                out += head[at++];
            } else if (at + 1 == size) {
                out += ']';
                ++at;
            } else {
                // Zeros stand at even offsets after the head; the last one just before the ']'.
                const std::size_t n = std::min(piece - out.size(), size - 1 - at);
                out.append(pairs, (at - head.size()) % 2, n);
                at += n;
            }
        }
        return out;
    };
}

}  // namespace zozide::test
