// The simulated device's plain replies: a JSON body, or a short text whose
// first line repeats the reason. Any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_device.hpp"

namespace zozide::sim {

inline test::Reply json_reply(const nlohmann::json& value)
{
    test::Reply reply;
    reply.reason = "OK";
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = value.dump();
    return reply;
}

// `text` defaults to the reason itself.
inline test::Reply text_reply(int status, std::string reason, std::string text = {})
{
    test::Reply reply;
    reply.status = status;
    reply.body = (text.empty() ? reason : text) + "\n";
    reply.reason = std::move(reason);
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    return reply;
}

}  // namespace zozide::sim
