/*
 * Tests the Z85 encoder, the fixed content security policy and how script hashes are spliced into
 * a policy. It also checks the built-in application configuration, the test for the app's own
 * origin, and how the bridge script template is filled.
 */
#include "shell/config.hpp"
#include "shell/z85.hpp"

#include <array>

#include <gtest/gtest.h>

namespace zozide::shell {
namespace {

TEST(Z85, PublishedTestVector)
{
    const std::array<std::byte, 8> data{std::byte{0x86}, std::byte{0x4F}, std::byte{0xD2}, std::byte{0x6F},
                                        std::byte{0xB5}, std::byte{0x59}, std::byte{0xF7}, std::byte{0x5B}};
    EXPECT_EQ(z85_encode(data), "HelloWorld");
    const std::array<std::byte, 4> ones{std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
    EXPECT_EQ(z85_encode(ones), "%nSc0");
    // Zero bytes encode as '0', so 16 zero bytes give 20 '0' characters.
    EXPECT_EQ(z85_encode(std::array<std::byte, 16>{}), std::string(20, '0'));
    // Five bytes is not a multiple of four, so the encoder throws.
    EXPECT_THROW(z85_encode(std::span(data).first(5)), std::invalid_argument);
}

TEST(Configuration, ContentSecurityPolicy)
{
    EXPECT_EQ(content_security_policy,
              "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: "
              "blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self'");
    EXPECT_EQ(content_security_policy.size(), 170u);

    struct Case {
        const char* policy;
        std::vector<std::string> hashes;
        const char* served;
    };
    // Hashes go after the existing script-src sources, in order. "script-src-elem" is a different
    // directive, so without a script-src one the result gets a new "script-src 'self'" at the end.
    // With no hashes, the policy is unchanged.
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'; font-src 'self'",
         {"'sha256-a'", "'sha256-b'"},
         "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; font-src 'self'"},
        {"script-src 'self'", {"'sha256-a'"}, "script-src 'self' 'sha256-a'"},
        {"default-src 'self'; script-src-elem 'none'", {"'sha256-a'"},
         "default-src 'self'; script-src-elem 'none'; script-src 'self' 'sha256-a'"},
        {"script-src 'self'", {}, "script-src 'self'"},
    };
    for (const Case& c : cases) EXPECT_EQ(policy_with_hashes(c.policy, c.hashes), c.served) << c.policy;
}

TEST(Configuration, BuiltInValues)
{
    const GeneratedContext context = build_context(embedded_assets());
    const AppConfig& config = context.config;
    EXPECT_EQ(config.identity.product_name, "ZOLT Zozide");
    EXPECT_EQ(config.identity.version, "0.1.0");
    EXPECT_EQ(config.identity.identifier, "co.zoltapp.bridge");
    const WindowConfig& window = config.window;
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "ZOLT Zozide");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{window.width, window.height, window.min_width, window.min_height}),
              (std::array{1280.0, 820.0, 900.0, 600.0}));
    EXPECT_TRUE(window.centred && window.dark && window.resizable && window.decorated && window.closable);
    EXPECT_EQ(config.csp, content_security_policy);
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
    EXPECT_EQ(context.package.name, "ZOLT Zozide");
    EXPECT_EQ(context.package.authors, "ZOLT / Ombrel Software Solutions");
    EXPECT_EQ(context.package.description,
              "ZOLT Zozide \xE2\x80\x94 secure remote desktop + control for your ZOLT Pleron OS devices");
    EXPECT_EQ(context.package.package_name, "zoltbridge");
    EXPECT_EQ(context.default_icon.size(), 1024u);
    // Equal data pointers show the context refers to the constant array itself.
    EXPECT_EQ(context.default_icon.data(), default_icon_rgba.data());  // constant data, not a copy
    ASSERT_TRUE(context.assets);
    EXPECT_TRUE(context.assets->get("/index.html"));
}

TEST(Configuration, OwnContentIsTheOwnOrigin)
{
    struct Case {
        const char* address;
        bool own;
    };
    // Only the zozide scheme in lower case with host exactly "localhost" and no port counts as own
    // content. The path and query may be anything, including absent.
    const Case cases[] = {
        {"zozide://localhost/index.html", true}, {"zozide://localhost", true},
        {"zozide://localhost/?q", true},         {"zozide://localhost.evil/", false},
        {"zozide://localhostx/", false},         {"zozide://localhost:8/", false},
        {"zozide://other/", false},              {"http://localhost/", false},
        {"ZOZIDE://localhost/", false},          {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_own_content(c.address), c.own) << c.address;
}

TEST(Configuration, BridgeScriptCarriesKeyAndPlatform)
{
    const std::string script = bridge_script_with_key(page_scripts.bridge, "0123456789abcdefghij", "linux");
    EXPECT_NE(script.find("const key = '0123456789abcdefghij';"), std::string::npos);
    EXPECT_NE(script.find("platform: 'linux'"), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
    // The facilities' scripts extend the global object only when it exists.
    for (std::string_view facility : {page_scripts.dialog, page_scripts.opener}) {
        EXPECT_NE(facility.find("if (!zozide) return;"), std::string_view::npos);
    }
}

}  // namespace
}  // namespace zozide::shell
