// Data protection of device tokens at rest, Linux form.
//
// Protected form: a prefix that names where the key lives, then Base64 of
// nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes); the prefix is
// the cipher's associated data.
//   "zp1s:"  the key is kept in the Secret Service (schema co.zoltapp.bridge.TokenKey)
//   "zp1f:"  the key is kept in $XDG_DATA_HOME/ZoltBridge/token-key
// New tokens are protected with the Secret Service key when a Secret Service
// answers, otherwise with the key file's (created on first use). A stored
// value is opened with the key its prefix names; a value without either
// prefix is a clear token. The keys are fetched once per process, on the
// task pool.
#include "platform/protect.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/post.hpp>

#include "core/task_pool.hpp"

#include "platform/random.hpp"
#include "platform/token_key.hpp"

namespace zozide::platform {
namespace {

constexpr std::string_view secret_prefix = "zp1s:";
constexpr std::string_view file_prefix = "zp1f:";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr auto secret_service_limit = std::chrono::seconds(5);

struct Keys {
    std::optional<TokenKey> secret;
    Expected<TokenKey> file = make_error("");
};

// The data protection's own state: the keys of this user, fetched (and the
// key file made, when no Secret Service keeps one) once. `fetched` tells,
// without waiting, whether `keys` may be read.
struct KeyStore {
    std::once_flag once;
    std::atomic<bool> fetched{false};
    Keys keys;
};

// Never destroyed: a pool worker may still be fetching when the process ends.
KeyStore& key_store()
{
    static KeyStore* const store = new KeyStore;
    return *store;
}

const Keys& keys()
{
    KeyStore& store = key_store();
    std::call_once(store.once, [&store] {
        Keys& keys = store.keys;
        keys.secret = secret_service_key(secret_service_limit);
        // The key file is made only when it is to protect new tokens; when the
        // Secret Service keeps the key, an existing file still opens old ones.
        if (const auto file = key_file_path()) keys.file = load_key_file(*file, /*create=*/!keys.secret);
        else keys.file = make_error("The key file has no place: neither XDG_DATA_HOME nor HOME is set.");
        store.fetched.store(true, std::memory_order_release);
    });
    return store.keys;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string base64(const std::vector<unsigned char>& data)
{
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), bytes(text), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string seal(const TokenKey& key, std::string_view prefix, std::string_view token)
{
    std::vector<unsigned char> out(nonce_size + token.size() + tag_size);
    unsigned char* nonce = out.data();
    unsigned char* text = nonce + nonce_size;
    unsigned char* tag = text + token.size();
    random_bytes(std::as_writable_bytes(std::span(nonce, nonce_size)));
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(prefix), static_cast<int>(prefix.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), text, &len, bytes(token), static_cast<int>(token.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), text + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag) != 1)
        throw std::runtime_error("AES-256-GCM encryption failed");
    return std::string(prefix) + base64(out);
}

std::optional<std::string> open_sealed(const TokenKey& key, std::string_view prefix, std::string_view body)
{
    auto data = unbase64(body);
    if (!data || data->size() < nonce_size + tag_size) return std::nullopt;
    const std::size_t size = data->size() - nonce_size - tag_size;
    const unsigned char* nonce = data->data();
    const unsigned char* text = nonce + nonce_size;
    unsigned char* tag = data->data() + nonce_size + size;
    std::string token(size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(token.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(prefix), static_cast<int>(prefix.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, text, static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
        OPENSSL_cleanse(token.data(), token.size());
        return std::nullopt;
    }
    return token;
}

Expected<std::string> protect_with(const Keys& k, std::string_view token)
{
    if (k.secret) return seal(*k.secret, secret_prefix, token);
    if (k.file) return seal(*k.file, file_prefix, token);
    return make_error(k.file.error());
}

}  // namespace

void fetch_token_keys() { (void)keys(); }

void fetch_token_keys_on_pool()
{
    boost::asio::post(pool_executor(), [] { fetch_token_keys(); });
}

bool token_keys_fetched() { return key_store().fetched.load(std::memory_order_acquire); }

bool is_protected(std::string_view stored)
{
    return stored.starts_with(secret_prefix) || stored.starts_with(file_prefix);
}

Expected<std::string> protect(std::string_view token) { return protect_with(keys(), token); }

Expected<std::string> protect_if_key_at_hand(std::string_view token)
{
    if (!token_keys_fetched()) return make_error("The token key has not been fetched yet.");
    return protect_with(key_store().keys, token);
}

Expected<std::string> unprotect(std::string_view stored)
{
    if (!is_protected(stored)) return std::string(stored);
    const std::string_view prefix = stored.substr(0, secret_prefix.size());
    const std::string_view body = stored.substr(prefix.size());
    const Keys& k = keys();
    if (prefix == secret_prefix) {
        if (!k.secret) return make_error("The Secret Service holds no key for this token.");
        if (auto token = open_sealed(*k.secret, prefix, body)) return std::move(*token);
    } else {
        if (!k.file) return make_error(k.file.error());
        if (auto token = open_sealed(*k.file, prefix, body)) return std::move(*token);
    }
    return make_error("The token was protected with another key or is damaged.");
}

}  // namespace zozide::platform
