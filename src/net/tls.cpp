#include "net/tls.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/hex.hpp"

namespace zozide::net {

// OpenSSL 3.0 knows ecdsa_sha1 (0x0203) only by its hash form "ECDSA+SHA1".
const char* const pairing_signature_schemes =
    "rsa_pkcs1_sha1:ECDSA+SHA1:rsa_pkcs1_sha256:ecdsa_secp256r1_sha256:"
    "rsa_pkcs1_sha384:ecdsa_secp384r1_sha384:rsa_pkcs1_sha512:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

const char* const tunnel_signature_schemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:"
    "ecdsa_secp384r1_sha384:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512";

TlsProvider builtin_provider()
{
    return TlsProvider{
        .tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
        .tls12_ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
        .groups = "x25519:P-256:P-384",
        .verify_schemes = "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:"
                          "ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
                          "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256",
    };
}

namespace {

// OpenSSL's process-wide state is kept until the process ends, as the task
// pool is: detached tasks may still be in a TLS handshake or free a
// connection while exit runs, so OpenSSL's own exit handler, which frees
// that state and its locks under them, is never registered. The first
// initialisation decides, so this runs while static objects are made,
// before main and before any other OpenSSL use (curl's included).
[[maybe_unused]] const bool openssl_kept_until_exit =
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The once-only slot: filled at most once, then read without locking.
struct ProviderSlot {
    std::once_flag once;
    std::optional<TlsProvider> provider;
    std::atomic<bool> filled{false};
};

ProviderSlot& slot()
{
    // Never destroyed, for the reason OpenSSL's state is kept: a detached
    // task may build a TLS client while exit destroys static objects.
    static auto* s = new ProviderSlot;
    return *s;
}

void require(int ok, const char* what)
{
    if (ok != 1) throw std::runtime_error(std::string("TLS setting refused: ") + what);
}

int verify_fingerprint(X509_STORE_CTX* store, void* arg)
{
    const auto* expected = static_cast<const std::string*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (cert != nullptr && expected != nullptr && fingerprint_matches(*expected, cert)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

int verify_accept_any(X509_STORE_CTX* store, void*)
{
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

}  // namespace

bool install_default_provider(TlsProvider provider)
{
    bool taken = false;
    std::call_once(slot().once, [&] {
        slot().provider = std::move(provider);
        slot().filled.store(true, std::memory_order_release);
        taken = true;
    });
    return taken;
}

const TlsProvider& default_provider()
{
    if (!slot().filled.load(std::memory_order_acquire))
        throw std::logic_error("TLS client built before the crypto provider was installed");
    return *slot().provider;
}

void apply_client_settings(SSL_CTX* ctx, const char* signature_schemes)
{
    const TlsProvider& p = default_provider();
    require(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), "minimum version");
    require(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "maximum version");
    require(SSL_CTX_set_ciphersuites(ctx, p.tls13_suites.c_str()), "TLS 1.3 suites");
    require(SSL_CTX_set_cipher_list(ctx, p.tls12_ciphers.c_str()), "TLS 1.2 suites");
    require(SSL_CTX_set1_groups_list(ctx, p.groups.c_str()), "groups");
    const char* schemes = signature_schemes != nullptr ? signature_schemes : p.verify_schemes.c_str();
    if (std::string_view(schemes) == pairing_signature_schemes) SSL_CTX_set_security_level(ctx, 0);
    require(SSL_CTX_set1_sigalgs_list(ctx, schemes), "signature schemes");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
}

SslCtxPtr make_client_ctx(const char* signature_schemes)
{
    (void)default_provider();  // the programming-error check comes first
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
    apply_client_settings(ctx.get(), signature_schemes);
    return ctx;
}

std::string certificate_fingerprint(X509* cert)
{
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    static const char* hex = "0123456789abcdef";
    std::string text;
    text.reserve(digest_len * 2);
    for (unsigned int i = 0; i < digest_len; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

bool fingerprint_matches(std::string_view expected, X509* cert)
{
    // Normalise the expected text: hex digits in pairs, ":" or spaces allowed
    // only between pairs.
    std::string digits;
    digits.reserve(64);
    for (std::size_t i = 0; i < expected.size();) {
        char c = expected[i];
        if (c == ':' || c == ' ') {
            if (digits.empty() || digits.size() % 2 != 0) return false;
            ++i;
            continue;
        }
        if (hex_digit_value(c) < 0) return false;
        digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        ++i;
    }
    if (digits.size() != 64) return false;
    return digits == certificate_fingerprint(cert);
}

void set_fingerprint_check(SSL_CTX* ctx, const std::string* fingerprint)
{
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_fingerprint, const_cast<std::string*>(fingerprint));
}

void set_accept_any_certificate(SSL_CTX* ctx)
{
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_accept_any, nullptr);
}

}  // namespace zozide::net
