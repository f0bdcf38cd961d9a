// Placeholder until data protection lands.
#include "platform/protect.hpp"
namespace zozide::platform {
bool is_protected(std::string_view) { return false; }
Expected<std::string> protect(std::string_view) { return make_error("no key"); }
Expected<std::string> unprotect(std::string_view s) { return std::string(s); }
}  // namespace zozide::platform
