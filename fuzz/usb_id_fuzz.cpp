// A USB id in hexadecimal text, as it comes from listings, events and the
// registered-peripheral entries of "tillnex.conf".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peripheral/peripheral.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)peripheral::ParseUsbId(text);
  return 0;
}
