// TLS settings shared by every client of the process: the process-wide crypto
// provider (cipher suites, key-exchange groups and verification schemes in a
// fixed order), installed once into a once-only slot before any TLS client
// exists, and FingerprintCheck, the certificate policy of connections to a
// paired device. Thread-safe; the slot is filled during start-up. OpenSSL's
// process-wide state is never freed at exit (see tls.cpp).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace zozide::net {

struct TlsProvider {
    std::string tls13_suites;  // OpenSSL SSL_CTX_set_ciphersuites form
    std::string tls12_ciphers;  // OpenSSL SSL_CTX_set_cipher_list form
    std::string groups;  // SSL_CTX_set1_groups_list form
    std::string verify_schemes;  // SSL_CTX_set1_sigalgs_list form
};

// The built-in provider: 9 suites, the groups x25519:P-256:P-384 (OpenSSL 3.0
// has no X25519MLKEM768), the 10 verification schemes.
TlsProvider builtin_provider();

// Offers `provider` to the once-only slot. True when the slot took it; false
// when it was already filled (the one there stays in force).
bool install_default_provider(TlsProvider provider);

// The installed provider. Building a TLS client before the provider is
// installed is a programming error: this throws std::logic_error.
const TlsProvider& default_provider();

// Signature schemes offered in the ClientHello, as SSL_CTX_set1_sigalgs_list text.
extern const char* const pairing_signature_schemes;  // the 13 of the pairing client
extern const char* const tunnel_signature_schemes;  // the 9 of the tunnel

// A client SSL_CTX on the default provider: TLS 1.2 and 1.3, the provider's
// suites and groups, the given signature schemes (the provider's verification
// schemes when null), no session cache, no ALPN. Throws std::logic_error when
// no provider is installed, std::runtime_error when OpenSSL refuses a setting.
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
SslCtxPtr make_client_ctx(const char* signature_schemes = nullptr);
// Applies the provider settings to an SSL_CTX that someone else created (curl).
// Offering the pairing schemes lowers that context alone to security level 0,
// which OpenSSL 3 needs before it offers the two SHA-1 schemes.
void apply_client_settings(SSL_CTX* ctx, const char* signature_schemes = nullptr);

// SHA-256 of the certificate's DER bytes, in lower-case hexadecimal.
std::string certificate_fingerprint(X509* cert);

// True when `expected` names `cert`: hexadecimal, compared without regard to
// case, ":" and spaces between byte pairs ignored. An empty `expected` never
// matches, so a device whose fingerprint is unknown is refused.
bool fingerprint_matches(std::string_view expected, X509* cert);

// FingerprintCheck on an SSL_CTX: the peer's own certificate must match
// `*fingerprint`, which must outlive every connection made with the context;
// nothing else of the certificate is judged. A mismatch aborts the handshake.
void set_fingerprint_check(SSL_CTX* ctx, const std::string* fingerprint);

// Accept whatever certificate the peer presents (pairing, discovery).
void set_accept_any_certificate(SSL_CTX* ctx);

}  // namespace zozide::net
