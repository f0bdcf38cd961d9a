// The provider slot in a process that has not installed one yet: every TLS
// client built before it is a programming error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/https_client.hpp"
#include "net/tls.hpp"

using namespace zozide::net;

TEST(TlsProviderSlot, ClientsNeedTheProviderAndTheSlotFillsOnce)
{
    EXPECT_THROW(make_client_ctx(), std::logic_error);
    EXPECT_THROW((void)HttpsClient::build(ClientOptions{}), std::logic_error);

    TlsProvider first = builtin_provider();
    EXPECT_TRUE(install_default_provider(first));
    TlsProvider second = builtin_provider();
    second.groups = "P-384";
    EXPECT_FALSE(install_default_provider(second));
    EXPECT_EQ(default_provider().groups, first.groups);
    EXPECT_TRUE(make_client_ctx(pairing_signature_schemes));
    EXPECT_TRUE(HttpsClient::build(ClientOptions{}));
}
