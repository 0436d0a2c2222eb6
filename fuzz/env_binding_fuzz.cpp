// A file read the way the agent reads "tillnex.conf" and then bound into the
// Config record, as the reload does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tillnex/dotenv.h"
#include "tillnex/env_binding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tillnex::ParseEnvText(text);
  if (!parsed) return 0;
  const tillnex::EnvMap& env = *parsed;
  auto config = tillnex::BindConfigFrom([&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (config) {
    // The list split of the bound value never yields more entries than commas + 1.
    auto entries = tillnex::SplitList(env.at("TILLNEX_PERIPHERALS"));
    std::size_t commas = 0;
    for (char c : env.at("TILLNEX_PERIPHERALS")) commas += c == ',';
    if (entries.size() > commas + 1) __builtin_trap();
  }
  return 0;
}
