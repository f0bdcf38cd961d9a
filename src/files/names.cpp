#include "files/names.hpp"

namespace zozide::files {

namespace {

bool equal_ascii_nocase(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Where the extension of `name` starts (name.size() when it has none).
std::size_t extension_start(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name.size();
    static constexpr std::string_view packers[] = {"gz", "bz2", "xz", "zst", "lz", "lzma", "lz4", "z", "br"};
    const std::string_view ext = name.substr(dot + 1);
    for (std::string_view packer : packers) {
        if (equal_ascii_nocase(ext, packer) && dot > 4 && equal_ascii_nocase(name.substr(dot - 4, 4), ".tar"))
            return dot - 4;
    }
    return dot;
}

// The longest start of `text` of at most `size` bytes that ends before a
// UTF-8 character, not inside one (text that is no UTF-8 is cut at `size`).
std::string_view cut_at_character(std::string_view text, std::size_t size)
{
    if (text.size() <= size) return text;
    std::size_t cut = size;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut = size;
    return text.substr(0, cut);
}

}  // namespace

std::string download_name(std::string_view remote_path)
{
    const std::size_t cut = remote_path.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? remote_path : remote_path.substr(cut + 1);
    constexpr std::string_view not_plain(":\0", 2);
    if (last.empty() || last == "." || last == ".." || last.find_first_of(not_plain) != std::string_view::npos)
        return "download.bin";
    return std::string(last);
}

std::optional<std::string> upload_name(std::string_view local_path)
{
    std::string_view last;
    while (!local_path.empty()) {
        const std::size_t cut = local_path.find('/');
        const std::string_view component = local_path.substr(0, cut);
        if (!component.empty() && component != ".") last = component;
        local_path = cut == std::string_view::npos ? std::string_view() : local_path.substr(cut + 1);
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
}

std::string numbered_name(std::string_view name, unsigned n, std::size_t max_bytes)
{
    const std::string number = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    const std::size_t ext = extension_start(name);
    std::string_view stem = name.substr(0, ext);
    std::string_view extension = name.substr(ext);
    if (stem.size() + number.size() + extension.size() > max_bytes) {
        // The stem gives way; an extension that would take more than half of
        // the room is none, and the name is cut from its end.
        const std::size_t room = max_bytes > number.size() ? max_bytes - number.size() : 1;
        if (extension.size() > room / 2) {
            stem = name;
            extension = {};
        }
        stem = cut_at_character(stem, room - extension.size());
    }
    return std::string(stem) + number + std::string(extension);
}

}  // namespace zozide::files
