// The key=value reader of ".env" and "tillnex.conf" on arbitrary file content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tillnex/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tillnex::ParseEnvText(text);
  return 0;
}
