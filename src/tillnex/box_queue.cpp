/*
 * Names the box's queue, tests through a channel opened for the purpose whether the broker counts
 * a consumer on it, and answers the queue's requests.
 */
#include "tillnex/box_queue.h"

#include <fmt/format.h>

#include "common/log.h"

namespace tillnex {

std::string GetQueue(const Config& config) { return fmt::format("{}-main", config.TillnexId); }

bool IsConnectedToMessageQueue(rabbitmq::Connection& conn, const std::string& queue) {
  auto channel = conn.Channel();
  if (!channel) return false;
  // A failed inspection is already logged and counts as unserved; the channel is closed either
  // way.
  const bool served = (*channel)->HasConsumer(queue);
  (void)(*channel)->Close();
  return served;
}

common::Reply Action(std::string_view request, const StatusProvider& status) {
  // The request is the requester's text: only its head goes into the log.
  logging::Print(logging::Excerpt(request));
  if (request == "version") return common::Reply{std::string(kVersion), std::nullopt, {}};
  // Without a provider, "status" falls through to "unknown action".
  if (request == "status" && status) {
    return common::Reply{status(), std::nullopt, std::string(kStatusContentType)};
  }
  return common::Reply{"unknown action", std::nullopt, {}};
}

}  // namespace tillnex
