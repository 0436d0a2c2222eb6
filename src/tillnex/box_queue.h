// The box's own queue: its name, the test whether somebody serves it, and the
// handler that answers its requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rabbitmq/connection.h"
#include "tillnex/config.h"

namespace tillnex {

// The agent's version text, the reply to "version": seven bytes, line feed
// included.
inline constexpr std::string_view kVersion = "v0.2.0\n";

// The box's queue name: "<TillnexId>-main", the id in decimal.
std::string GetQueue(const Config& config);

// True when the broker counts a consumer on the queue (this agent's or any
// other connection's). Opens a channel of its own and closes it again; false,
// without logging, when no channel can be opened.
bool IsConnectedToMessageQueue(rabbitmq::Connection& conn, const std::string& queue);

// The JSON document that answers "status" (the agent gathers it).
using StatusProvider = std::function<std::string()>;

// The content type of the "status" reply.
inline constexpr std::string_view kStatusContentType = "application/json";

// The handler of the box's queue. Logs the request text as one line, at most
// its first 100 bytes (logging::Excerpt); answers exactly "version" with
// kVersion, exactly "status" with the provider's document (content type
// kStatusContentType) when there is a provider, and anything else with
// "unknown action". Never returns an error.
common::Reply Action(std::string_view request, const StatusProvider& status = {});

}  // namespace tillnex
