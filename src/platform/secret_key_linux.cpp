#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/random.hpp"
#include "platform/token_key.hpp"

namespace zozide::platform {
namespace {

const SecretSchema* key_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "co.zoltapp.bridge.TokenKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr const char* purpose = "device-token-key";

struct GObjectFree {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

// Cancels `cancellable` when `limit` passes before it is destroyed, so that no
// call into the Secret Service can hold the caller longer than that.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
          })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A session bus is there to ask: named by the environment or at its usual
// place. Without one, nothing is started (no D-Bus autolaunch).
bool session_bus_present()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<TokenKey> decode_key(const char* text)
{
    // 32 bytes are 44 Base64 characters with one '=' of padding.
    if (text == nullptr || std::char_traits<char>::length(text) != 44) return std::nullopt;
    unsigned char out[33];
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), 44) != 33) return std::nullopt;
    TokenKey key;
    std::copy(out, out + key.size(), key.begin());
    OPENSSL_cleanse(out, sizeof out);
    return key;
}

std::optional<TokenKey> search(SecretService* service, GHashTable* attributes, GCancellable* cancel,
                               bool& any_item)
{
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service, key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), cancel, &error);
    if (error != nullptr) {
        g_error_free(error);
        any_item = true;  // unknown: never create a second key on a failed search
        return std::nullopt;
    }
    std::optional<TokenKey> key;
    any_item = items != nullptr;
    for (GList* it = items; it != nullptr && !key; it = it->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(it->data));
        if (value == nullptr) continue;  // locked
        key = decode_key(secret_value_get_text(value));
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return key;
}

std::optional<TokenKey> create(SecretService* service, GHashTable* attributes, GCancellable* cancel)
{
    GError* error = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &error));
    if (error != nullptr) g_error_free(error);
    // A locked collection would need the user's password: that prompt is not ours to raise.
    if (!collection || secret_collection_get_locked(collection.get())) return std::nullopt;

    TokenKey key{};
    random_bytes(std::as_writable_bytes(std::span(key)));
    char text[45];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), key.data(), static_cast<int>(key.size()));
    SecretValue* value = secret_value_new(text, -1, "text/plain");
    OPENSSL_cleanse(text, sizeof text);
    error = nullptr;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), key_schema(), attributes,
                                                  "ZOLT Zozide device-token key", value,
                                                  SECRET_ITEM_CREATE_NONE, cancel, &error));
    secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
    if (!item) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::optional<TokenKey> secret_service_key(std::chrono::milliseconds limit)
{
    if (!session_bus_present()) return std::nullopt;
    GPtr<GCancellable> cancel(g_cancellable_new());
    Deadline deadline(cancel.get(), limit);

    GError* error = nullptr;
    GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel.get(), &error));
    if (error != nullptr) g_error_free(error);
    if (!service) return std::nullopt;

    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    g_hash_table_insert(attributes.get(), const_cast<char*>("purpose"), const_cast<char*>(purpose));

    bool any_item = false;
    if (auto key = search(service.get(), attributes.get(), cancel.get(), any_item)) return key;
    // A key that exists but is locked or unreadable is left alone: a new one
    // beside it would make the tokens it protects unreadable for good.
    if (any_item) return std::nullopt;
    return create(service.get(), attributes.get(), cancel.get());
}

}  // namespace zozide::platform
