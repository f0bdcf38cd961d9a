/*
 * Shared helpers for facilities: the text for an unprovided command, and lenient argument readers
 * that treat non-object arguments, missing keys and wrong types as absent.
 */
#include "shell/facility.hpp"

namespace zozide::shell {

std::string not_provided(std::string_view name)
{
    return "Command " + std::string(name) + " is not provided by this application's shell";
}

std::optional<std::string> string_arg(const nlohmann::json& args, const char* key)
{
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool bool_arg(const nlohmann::json& args, const char* key, bool fallback)
{
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    // A value of another type, such as the string "true" or the number 1, gives the fallback.
    return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace zozide::shell
