/*
 * Gives each test a private home folder. The constructor makes a unique folder under the system
 * temp directory and points the home and XDG variables into it; the destructor deletes it with
 * everything inside. Three helpers read, write and inspect files there. Construct it before any
 * code reads those variables, since setenv changes them for the whole process.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zozide::test {

TempHome::TempHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zozide-home-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so afterwards pattern holds the path of the folder it
    // created.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "run");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TempHome::~TempHome()
{
    std::error_code ignored;
    // Errors are put into ignored rather than thrown, since a destructor must not throw.
    std::filesystem::remove_all(root_, ignored);
}

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

unsigned file_mode(const std::filesystem::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace zozide::test
