/*
 * Turns one named argument of a call into owned text, or into the refusal text that answers the
 * call. A bytes payload, a missing key and a non-string value each give their own inner message
 * after the shared prefix. Values of the wrong type are named as the JSON reader names them.
 */
#include "core/arguments.hpp"

#include <charconv>
#include <string>

namespace zozide {

namespace {

// Shortest text that reads back as the same double, never in exponent form,
// and always with a decimal point ("2.0", "1.5", "0.001").
std::string float_text(double v)
{
    char buf[512];
    // The fixed form of a very large or very small double runs to a few hundred characters; if it
    // still does not fit, std::to_string's text is used instead.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) return std::to_string(v);
    std::string text(buf, end);
    // Only an integral value gains ".0": 2 becomes "2", then "2.0". "nan" and "inf" hold an n or
    // an i, so they stay unchanged.
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

std::string describe_found(const nlohmann::json& value)
{
    using t = nlohmann::json::value_t;
    switch (value.type()) {
    case t::null: return "null";
    case t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case t::array: return "sequence";
    case t::object: return "map";
    case t::string: return "string";
    case t::binary: return "byte array";
    case t::discarded: return "null";
    }
    return "null";
}

Expected<std::string> decode_arg(const CommandCall& call, std::string_view key)
{
    const std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
    const std::string k(key);
    // Checked first, since std::get of the JSON alternative would throw on a bytes payload.
    if (std::holds_alternative<Bytes>(call.arguments)) {
        return make_error(prefix + "command " + call.name + " expected a value for key " + k +
                          " but the IPC call used a bytes payload");
    }
    const auto& args = std::get<nlohmann::json>(call.arguments);
    auto missing = [&] {
        return make_error(prefix + "command " + call.name + " missing required key " + k);
    };
    // Arguments that are not an object are reported as a missing key, not as a wrong type.
    if (!args.is_object()) return missing();
    auto it = args.find(k);
    if (it == args.end()) return missing();
    if (!it->is_string())
        return make_error(prefix + "invalid type: " + describe_found(*it) + ", expected a string");
    return it->get<std::string>();
}

}  // namespace zozide
