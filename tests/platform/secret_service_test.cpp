// Data protection with a Secret Service (run by with_secret_service.sh in a
// private D-Bus session with a throw-away keyring): the key lands in the
// Secret Service, no key file is written, and tokens round-trip, also
// through the store.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/protect.hpp"
#include "platform/token_key.hpp"
#include "store/store.hpp"

namespace zozide::platform {
namespace {

TEST(SecretService, KeyLivesThereAndTokensRoundTrip)
{
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_secret_service.sh";
    auto sealed = protect("device-token-1");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("zp1s:")) << *sealed;
    auto clear = unprotect(*sealed);
    ASSERT_TRUE(clear.ok()) << clear.error();
    EXPECT_EQ(*clear, "device-token-1");

    const auto key_file = key_file_path();
    ASSERT_TRUE(key_file);
    EXPECT_FALSE(std::filesystem::exists(*key_file)) << "a key file was written";

    // Seen from outside: one item of our schema, holding the key.
    SecretSchema schema{};
    schema.name = "co.zoltapp.bridge.TokenKey";
    schema.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    gchar* stored =
        secret_password_lookup_sync(&schema, nullptr, &error, "purpose", "device-token-key", nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored).size(), 44u);
    secret_password_free(stored);

    // A second fetch finds the same key rather than making another.
    auto again = secret_service_key(std::chrono::seconds(5));
    ASSERT_TRUE(again);
    auto first = secret_service_key(std::chrono::seconds(5));
    EXPECT_EQ(*again, *first);
}

TEST(SecretService, StoreRoundTrip)
{
    store::Node node;
    node.host = "10.0.0.1";
    node.token = "store-token";
    node.node_name = "A";
    ASSERT_TRUE(store::rewrite_nodes([&](std::vector<store::Node>& list) { list = {node}; }).ok());
    auto found = store::find_node("10.0.0.1");
    ASSERT_TRUE(found.ok());
    auto token = store::usable_token(*found);
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, "store-token");
    EXPECT_TRUE(found->stored_token->starts_with("zp1s:"));
}

}  // namespace
}  // namespace zozide::platform
