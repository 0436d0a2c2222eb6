// Output of the USB listing pipeline and of `lsusb -v -d`, which come from
// device descriptors a plugged-in device chooses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/usb_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [vendor, product] : agent::parseUsbListing(text)) {
    if (vendor.find(':') != std::string::npos || product.find(':') != std::string::npos) __builtin_trap();
  }
  (void)agent::parseProductName(text);
  return 0;
}
