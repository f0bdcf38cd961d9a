/*
 * Serves the simulated device's HTTP endpoints over the tests' fake device: a claim that checks
 * one access code and issues a token, a health check, the shared folder, and a WebSocket relay to
 * the desktop's VNC port. Tokens keeps only the SHA-256 digest of each token, both in memory and
 * appended to a file in the state folder, and reloads that file when it is constructed. Every
 * handler runs on the server's thread. Each handler except the claim and the health check requires
 * a Bearer token that Tokens recognises.
 */
#include "device.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "query.hpp"
#include "relay.hpp"
#include "replies.hpp"

namespace zozide::sim {

namespace {

// The stored form of a token: SHA-256 in hexadecimal, so that the state folder
// never holds a usable token.
std::string digest_of(std::string_view token)
{
    // The digest is 32 bytes, which becomes 64 lowercase hexadecimal characters.
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : out) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

bool same_code(const std::string& a, const std::string& b)
{
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; for equal lengths it
    // takes the same time whichever byte differs.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Tokens::Tokens(std::filesystem::path file) : file_(std::move(file))
{
    // A missing file leaves the set empty; each non-empty line is taken as one digest.
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) tokens_.insert(line);
}

std::string Tokens::issue()
{
    // 24 random bytes become a 48-character hexadecimal token.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) token += {digits[b >> 4], digits[b & 15]};
    const std::string digest = digest_of(token);
    // The lock covers both the insert and the append, so two concurrent claims cannot interleave
    // their lines in the file.
    std::lock_guard lock(mutex_);
    tokens_.insert(digest);
    // With umask 077, a newly created file gets mode 0600 (0666 & ~077); the previous mask is
    // restored straight after.
    const auto old_mask = ::umask(077);
    std::ofstream(file_, std::ios::app) << digest << "\n";
    ::umask(old_mask);
    // Only the caller receives the plain token; the digest is all that is stored.
    return token;
}

bool Tokens::valid(std::string_view token) const
{
    // Hashed before taking the lock, so the lock covers only the set lookup.
    const std::string digest = digest_of(token);
    std::lock_guard lock(mutex_);
    return tokens_.find(digest) != tokens_.end();
}

SimulatedDevice::SimulatedDevice(DeviceSettings settings, Desktop& desktop)
    : settings_(std::move(settings)),
      desktop_(desktop),
      folder_(settings_.folder),
      tokens_(std::make_shared<Tokens>(settings_.state / "tokens"))
{
    // The server begins serving as soon as it is built; routes added just after it starts may not
    // be registered yet for the first requests.
    server_ = std::make_unique<test::FakeDevice>(
        test::DeviceOptions{.address = settings_.address, .port = 7900, .cert = settings_.cert});
    auto& s = *server_;
    // The shared_ptr copy keeps Tokens alive for as long as any handler holds it.
    auto tokens = tokens_;
    const auto authorised = [tokens](const test::RecordedRequest& r) {
        const auto header = r.header("Authorization");
        // "Bearer " is 7 characters, so substr(7) is the token itself; a missing or differently
        // prefixed header is refused.
        return header && header->starts_with("Bearer ") && tokens->valid(header->substr(7));
    };

    s.route("POST", "/pair/claim", [this, tokens](const test::RecordedRequest& r) {
        // With exceptions off, invalid JSON parses to a discarded value, which is not an object,
        // and so gets a 400.
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string())
            return text_reply(400, "Bad Request");
        // A wrong code gets 403, while a missing or non-string code gets 400.
        if (!same_code(body["code"].get<std::string>(), settings_.code)) return text_reply(403, "Forbidden");
        const std::string computer = body.contains("device_name") && body["device_name"].is_string()
                                         ? body["device_name"].get<std::string>()
                                         : "an unnamed computer";
        std::printf("paired with %s\n", computer.c_str());
        // Flushed at once so the line shows up even when stdout is a pipe.
        std::fflush(stdout);
        return json_reply({{"device_token", tokens->issue()},
                           {"node", settings_.name},
                           {"fingerprint", settings_.cert.fingerprint}});
    });
    s.route("GET", "/health", [this](const test::RecordedRequest&) {
        return json_reply({{"service", "zolt-bridge"}, {"node", settings_.name}});
    });
    s.route("GET", "/fs/list", [this, authorised](const test::RecordedRequest& r) {
        if (!authorised(r)) return text_reply(401, "Unauthorized");
        // A missing path query is treated as the empty path, which the folder resolves to its
        // root.
        return folder_.list(query_value(r.target, "path").value_or(""));
    });
    s.route("GET", "/fs/read", [this, authorised](const test::RecordedRequest& r) {
        if (!authorised(r)) return text_reply(401, "Unauthorized");
        return folder_.read(query_value(r.target, "path").value_or(""));
    });
    s.route("POST", "/fs/write", [this, authorised](const test::RecordedRequest& r) {
        if (!authorised(r)) return text_reply(401, "Unauthorized");
        return folder_.write(query_value(r.target, "path").value_or(""),
                             query_value(r.target, "name").value_or(""), r.body);
    });
    // Unlike the file routes, the relay receives only the token check and decides itself how to
    // refuse.
    s.route_stream("GET", "/ws/vnc", [this, tokens](test::Stream& stream, test::BeastRequest request) {
        // The port is read through a callback rather than captured, so the relay gets the
        // desktop's current port, or 0 once it has stopped.
        return relay_desktop(
            stream, std::move(request), [tokens](std::string_view t) { return tokens->valid(t); },
            [this] { return desktop_.vnc_port(); });
    });
}

}  // namespace zozide::sim
