// Netlink datagrams as the hot-plug monitor receives them: parsed, then
// judged by the agent's rule set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/uevent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const agent::UdevMatcher matcher = [] {
    auto m = agent::getUdevMatcher();
    if (!m) __builtin_trap();
    return *m;
  }();
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto event = agent::ParseUdevMessage(message);
  if (event) (void)matcher.Matches(*event);
  return 0;
}
