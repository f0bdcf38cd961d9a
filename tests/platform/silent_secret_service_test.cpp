// A Secret Service that never answers (run by with_secret_service.sh
// --no-keyring in a private D-Bus session, where this program owns the name
// itself and drops every call): list_nodes and forget answer while the token
// key is still being fetched, and the next rewrite after the fetch protects a
// clear token of an older file.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/protect.hpp"
#include "store/store.hpp"
#include "support/recording_responder.hpp"

namespace zozide::platform {
namespace {

// Owns org.freedesktop.secrets on its own connection and drops every call
// that reaches it, so that a caller waits until its own limit.
class SilentSecretService {
public:
    SilentSecretService()
    {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) throw std::runtime_error(error->message);
        g_dbus_connection_add_filter(connection_, &SilentSecretService::drop_calls, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) throw std::runtime_error(error->message);
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) throw std::runtime_error("org.freedesktop.secrets is owned already");
    }
    ~SilentSecretService() { g_object_unref(connection_); }

    // Waits until a call has reached the service.
    bool wait_for_a_call()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return calls_ > 0; });
    }

private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self)
    {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        if (g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) return message;
        auto* service = static_cast<SilentSecretService*>(self);
        {
            std::lock_guard lock(service->mutex_);
            ++service->calls_;
        }
        service->cv_.notify_all();
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* connection_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
};

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

test::Answer run(const char* name, nlohmann::json arguments)
{
    test::AnswerBox box;
    CommandCall call = test::make_call(name, std::move(arguments), box);
    if (call.name == "forget") store::forget(std::move(call));
    else store::list_nodes(std::move(call));
    auto answer = box.peek();
    if (!answer) throw std::runtime_error(std::string(name) + " did not answer");
    return *answer;
}

TEST(SilentSecretService, MainThreadCommandsDoNotWaitForTheKey)
{
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_secret_service.sh";
    SilentSecretService service;
    const auto file = store::nodes_path();
    // A token protected under a Secret Service key, which only that service could open.
    const std::string sealed = "\"zp1s:" + std::string(44, 'A') + "\"";
    {
        std::ofstream out(file, std::ios::binary);
        out << R"({"nodes":[["10.0.0.1","clear-one","A",""],["10.0.0.2",)" << sealed
            << R"(,"B",""],["10.0.0.3","t3","C",""]]})";
    }

    // As at start-up: the fetch starts on the pool and is stuck on the service.
    fetch_token_keys_on_pool();
    ASSERT_TRUE(service.wait_for_a_call());

    const auto listed = run("list_nodes", nlohmann::json::object());
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.body, R"([{"host":"10.0.0.1","node_name":"A","fingerprint":""},)"
                           R"({"host":"10.0.0.2","node_name":"B","fingerprint":""},)"
                           R"({"host":"10.0.0.3","node_name":"C","fingerprint":""}])");
    EXPECT_EQ(store::load_stored_nodes().size(), 3u);
    const auto forgot = run("forget", {{"host", "10.0.0.3"}});
    EXPECT_TRUE(forgot.ok) << forgot.body;
    EXPECT_FALSE(token_keys_fetched()) << "a command waited for the key";
    // Without the key, every stored token is written back as it was.
    const std::string kept = read_text(file);
    EXPECT_NE(kept.find("\"clear-one\""), std::string::npos);
    EXPECT_NE(kept.find(sealed), std::string::npos);
    EXPECT_EQ(kept.find("t3"), std::string::npos);

    // Once the fetch has given up on the service, the key file serves, and
    // the next rewrite protects the clear token.
    fetch_token_keys();
    EXPECT_TRUE(token_keys_fetched());
    EXPECT_TRUE(run("forget", {{"host", "nobody"}}).ok);
    const std::string now = read_text(file);
    EXPECT_EQ(now.find("clear-one"), std::string::npos);
    EXPECT_NE(now.find("\"zp1f:"), std::string::npos);
    EXPECT_NE(now.find(sealed), std::string::npos);
    auto found = store::find_node("10.0.0.1");
    ASSERT_TRUE(found.ok());
    auto token = store::usable_token(*found);
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, "clear-one");
}

}  // namespace
}  // namespace zozide::platform
