// Test certificates made at test time: a fresh key and a self-signed
// certificate, as PEM text, with the fingerprint a device would report.
#pragma once

#include <string>

namespace zozide::test {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string fingerprint;  // SHA-256 of the DER certificate, lower-case hex
};

enum class KeyKind { ec_p256, rsa_2048 };

// `expired`: valid from two days ago to yesterday.
TestCert make_test_cert(KeyKind kind = KeyKind::ec_p256, bool expired = false,
                        const std::string& common_name = "zolt-device.test");

}  // namespace zozide::test
