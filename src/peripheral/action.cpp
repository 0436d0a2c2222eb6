// The handler of a peripheral's request queue.
#include <fmt/format.h>

#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace peripheral {

common::Reply Peripheral::Action(const rabbitmq::Request& request) const {
  if (IsCashDrawer) {
    if (request.TooLarge) return common::Reply{};
    // Exact words only: no trimming, no change of case.
    if (request.Body == "open") return CashDrawerOpen(request.Body);
    if (request.Body == "status") return CashDrawerStatus(request.Body);
    return common::Reply{};
  }
  if (CanPrint) {
    if (request.TooLarge) {
      return common::Reply{
          "ERROR",
          common::Error{fmt::format("a print request of {} bytes is too large; nothing printed", request.BodySize)},
          {}};
    }
    return Print(request.Body, RequestKey(GetQueue(), request));
  }
  return common::Reply{};
}

common::Reply Peripheral::Action(std::string_view request) const {
  rabbitmq::Request bare;
  bare.Body = request;
  return Action(bare);
}

}  // namespace peripheral
