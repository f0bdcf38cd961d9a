/*
 * Builds a self-signed certificate with OpenSSL at test time. It makes a fresh EC P-256 or RSA
 * 2048 key and a certificate whose subject and issuer are the same common name, signed with
 * SHA-256. It then exports both as PEM text, along with the fingerprint from
 * net::certificate_fingerprint. The unique_ptr aliases free each OpenSSL object on every exit,
 * including when check throws partway through.
 */
#include "support/test_cert.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "net/tls.hpp"

namespace zozide::test {

namespace {

// Deleter that calls an OpenSSL free function, so unique_ptr can own OpenSSL objects.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const noexcept { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // Points data at the memory BIO's buffer without copying; the string built below copies it
    // before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCert make_test_cert(KeyKind kind, bool expired, const std::string& common_name)
{
    PkeyPtr key(kind == KeyKind::ec_p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
    check(key != nullptr, "key");

    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The value 2 means an X.509 v3 certificate, because the version field counts from zero.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    const long day = 24 * 60 * 60;
    // For an expired certificate the window runs from two days ago to one day ago; otherwise from
    // one day ago (86,400 s back) to thirty days ahead (2,592,000 s).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -2 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 30 * day);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCert out;
    BioPtr cert_bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "cert PEM");
    out.cert_pem = bio_text(cert_bio.get());
    BioPtr key_bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    out.key_pem = bio_text(key_bio.get());
    out.fingerprint = net::certificate_fingerprint(cert.get());
    return out;
}

}  // namespace zozide::test
