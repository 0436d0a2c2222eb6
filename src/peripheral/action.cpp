// The handler of a peripheral's request queue.
#include "peripheral/peripheral.h"

namespace peripheral {

common::Reply Peripheral::Action(std::string_view request) const {
  if (IsCashDrawer) {
    // Exact words only: no trimming, no change of case.
    if (request == "open") return CashDrawerOpen(request);
    if (request == "status") return CashDrawerStatus(request);
    return common::Reply{};
  }
  if (CanPrint) return Print(request);
  return common::Reply{};
}

}  // namespace peripheral
