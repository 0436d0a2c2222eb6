// The box's own queue: its name, the test whether somebody serves it, and the
// handler that answers its requests.
#pragma once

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

// The handler of the box's queue. Logs the request text as one line, at most
// its first 100 bytes (logging::Excerpt); answers exactly "version" with
// kVersion and anything else with "unknown action". Never returns an error.
common::Reply Action(std::string_view request);

}  // namespace tillnex
