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

std::string numbered_name(std::string_view name, unsigned n)
{
    if (n == 0) return std::string(name);
    const std::size_t ext = extension_start(name);
    return std::string(name.substr(0, ext)) + " (" + std::to_string(n) + ")" + std::string(name.substr(ext));
}

}  // namespace zozide::files
