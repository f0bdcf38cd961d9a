#include "commands/pair.hpp"

#include <optional>

#include "core/arguments.hpp"
#include "net/https_client.hpp"
#include "net/json_body.hpp"
#include "net/tls.hpp"
#include "platform/computer_name.hpp"
#include "platform/protect.hpp"
#include "store/store.hpp"

namespace zozide::commands {

namespace {

constexpr const char* enter_text = "Enter the device's address and the 10-digit code.";
constexpr const char* default_device_name = "ZOLT device";
constexpr std::size_t max_token_size = 8 * 1024;

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point that starts at `at` and its length in bytes; a broken
// sequence reads as one byte that is not white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || at + len > text.size()) return {0xfffd, 1};
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    return {c, len};
}

std::string couldnt_reach(const std::string& host, const std::string& error)
{
    return "Couldn't reach the device at " + host + ":" + std::to_string(device_port) + " \u2014 " + error;
}

// A member of the claim reply that is a JSON string, or nullopt.
std::optional<std::string> string_member(const nlohmann::json& reply, const char* key)
{
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A token that every later request can carry as a header or query value: not
// empty, at most 8 KiB, no space and no control character (C0, DEL, C1).
bool is_sendable_token(std::string_view token)
{
    if (token.empty() || token.size() > max_token_size) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto b = static_cast<unsigned char>(token[i]);
        if (b <= 0x20 || b == 0x7f) return false;
        if (b == 0xc2 && i + 1 < token.size() && static_cast<unsigned char>(token[i + 1]) <= 0x9f) return false;
    }
    return true;
}

}  // namespace

std::string trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        auto [c, len] = decode_at(text, start);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

boost::asio::awaitable<TaskAnswer> pair(const CommandCall& call)
{
    auto host_arg = decode_arg(call, "host");
    if (!host_arg) co_return std::move(host_arg).take_error();
    auto code_arg = decode_arg(call, "code");
    if (!code_arg) co_return std::move(code_arg).take_error();
    const std::string host = trim_white_space(*host_arg);
    const std::string code = trim_white_space(*code_arg);
    if (host.empty() || code.size() < 4) co_return make_error(enter_text);

    // The host goes into the address unescaped, so only a plain name or
    // address may: anything else (a port, a path) would send the claim
    // elsewhere. Nothing is sent.
    if (!net::is_valid_host(host)) co_return make_error(couldnt_reach(host, net::builder_error));
    const std::string url = "https://" + host + ":" + std::to_string(device_port) + "/pair/claim";

    net::ClientOptions options;
    options.timeout = pair_timeout;
    options.certificate = net::AcceptAnyCertificate{};
    options.signature_schemes = net::pairing_signature_schemes;
    auto client = net::HttpsClient::build(options);
    if (!client) co_return std::move(client).take_error();

    Json body = Json::object();
    body["code"] = code;
    body["device_name"] = platform::computer_name();

    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = to_compact_json(body);
    request.body_limit = claim_body_limit;
    auto result = co_await (*client)->send(std::move(request));
    if (auto* failure = std::get_if<net::Failure>(&result)) {
        if (failure->kind == net::FailureKind::body) co_return make_error(failure->text);
        co_return make_error(couldnt_reach(host, failure->text));
    }
    const net::Response& response = std::get<net::Response>(result);
    if (response.status < 200 || response.status > 299)
        co_return make_error("Pairing rejected \u2014 " + net::status_text(response.status) +
                             ". Check the code (it expires after 10 min).");

    auto reply = net::parse_json_body(response.body);
    if (!reply) co_return std::move(reply).take_error();
    auto token = string_member(*reply, "device_token");
    if (!token || !is_sendable_token(*token)) co_return make_error("No token in response");

    store::Node node;
    node.host = host;
    node.token = std::move(*token);
    node.node_name = string_member(*reply, "node").value_or(default_device_name);
    node.fingerprint = string_member(*reply, "fingerprint").value_or("");

    // The new token is written protected; the key is fetched here, on the
    // pool and outside the store lock, when start-up has not fetched it yet.
    platform::fetch_token_keys();
    // A write that fails is told, not dropped: the user would otherwise
    // believe the device is paired.
    auto written = store::rewrite_nodes([&](std::vector<store::Node>& nodes) {
        std::erase_if(nodes, [&](const store::Node& n) { return n.host == host; });
        nodes.push_back(node);
    });
    if (!written) co_return std::move(written).take_error();
    co_return Json(store::node_info(node));
}

}  // namespace zozide::commands
