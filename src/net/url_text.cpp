// Texts of the address: form encoding of query values, the host check made
// before any address is formed, and the error texts that carry an address.
#include <arpa/inet.h>

#include <string>

#include "net/https_client.hpp"

namespace zozide::net {

std::string sending_error(std::string_view url)
{
    return "error sending request for url (" + std::string(url) + ")";
}

std::string redirect_error(std::string_view url)
{
    return "error following redirect for url (" + std::string(url) + ")";
}

std::string form_encode(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '*' || c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

std::string form_query(std::span<const std::pair<std::string, std::string>> pairs)
{
    std::string out;
    for (const auto& [key, value] : pairs) {
        out += out.empty() ? '?' : '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

namespace {

bool is_dotted_ipv4(std::string_view host)
{
    // inet_pton takes exactly four decimal parts of 0..255, without leading zeros.
    in_addr addr{};
    return host.size() <= 15 && inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
}

bool is_dns_name(std::string_view host)
{
    if (host.size() > 254 || host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
    if (host.empty()) return false;
    std::size_t label = 0;
    bool last_label_numeric = true;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            last_label_numeric = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
        if (!digit) last_label_numeric = false;
    }
    // A name whose last label is a number reads as an IPv4 address in a URL;
    // only the dotted form of four parts is taken.
    return label > 0 && !last_label_numeric;
}

}  // namespace

bool is_valid_host(std::string_view host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr addr{};
        return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &addr) == 1;
    }
    return is_dotted_ipv4(host) || is_dns_name(host);
}

}  // namespace zozide::net
