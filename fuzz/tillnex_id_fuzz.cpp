// The box id's text form: TILLNEX_TILLNEX_ID from the files or the environment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tillnex/env_binding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = tillnex::ParseTillnexId(text);
  if (id) {
    // Whatever was accepted, its decimal form reads back to the same number.
    auto again = tillnex::ParseTillnexId(std::to_string(*id));
    if (!again || *again != *id) __builtin_trap();
  }
  return 0;
}
