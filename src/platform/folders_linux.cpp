#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <glib.h>

namespace zozide::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

std::optional<std::filesystem::path> home_dir()
{
    if (auto home = absolute_env("HOME")) return home;
    struct passwd pw{};
    struct passwd* result = nullptr;
    std::string buf(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        pw.pw_dir != nullptr && pw.pw_dir[0] == '/')
        return std::filesystem::path(pw.pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home)
{
    if (auto dir = absolute_env(variable)) return dir;
    if (auto home = home_dir()) return *home / below_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_dir()
{
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> downloads_dir()
{
    // glib caches the user-dirs file; reload so that a changed HOME is seen.
    // A reload frees the strings that changed, so two downloads starting at
    // once on different pool workers take turns here, and the answer is
    // copied before the next reload can run.
    static std::mutex reload_lock;
    const std::lock_guard lock(reload_lock);
    g_reload_user_special_dirs_cache();
    const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir == nullptr || dir[0] != '/') return std::nullopt;
    return std::filesystem::path(dir);
}

std::filesystem::path temp_dir()
{
    if (auto dir = absolute_env("TMPDIR")) return *dir;
    return "/tmp";
}

}  // namespace zozide::platform
