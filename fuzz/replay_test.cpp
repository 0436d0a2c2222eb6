// Replays every seed input (fuzz/corpus/<target>/) and every input that once
// crashed a target (fuzz/regressions/<target>/) through the fuzz targets'
// own entry functions, in the normal test builds (plain and sanitizer), so a
// fixed crash stays fixed without clang or libFuzzer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

// Each target's LLVMFuzzerTestOneInput, renamed at compile time.
#define TILLNEX_FUZZ_ENTRY(name) extern "C" int fuzz_entry_##name(const std::uint8_t*, std::size_t);
TILLNEX_FUZZ_ENTRY(dotenv)
TILLNEX_FUZZ_ENTRY(config_roundtrip)
TILLNEX_FUZZ_ENTRY(env_binding)
TILLNEX_FUZZ_ENTRY(tillnex_id)
TILLNEX_FUZZ_ENTRY(answer)
TILLNEX_FUZZ_ENTRY(uevent)
TILLNEX_FUZZ_ENTRY(usb_listing)
TILLNEX_FUZZ_ENTRY(usb_id)

namespace {

namespace fs = std::filesystem;
using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

const Target kTargets[] = {{"dotenv", fuzz_entry_dotenv},   {"config_roundtrip", fuzz_entry_config_roundtrip},
                           {"env_binding", fuzz_entry_env_binding},
                           {"tillnex_id", fuzz_entry_tillnex_id}, {"answer", fuzz_entry_answer},
                           {"uevent", fuzz_entry_uevent},   {"usb_listing", fuzz_entry_usb_listing},
                           {"usb_id", fuzz_entry_usb_id}};

std::vector<fs::path> Inputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = testing_support::SourceDir() / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  return files;
}

TEST(FuzzReplay, EverySeedAndRegressionInputPassesItsTarget) {
  for (const auto& t : kTargets) {
    auto files = Inputs(t.name);
    EXPECT_FALSE(files.empty()) << "no seed inputs for " << t.name;
    for (const auto& f : files) {
      SCOPED_TRACE(f.string());
      const std::string bytes = testing_support::ReadFile(f);
      // A crash or sanitizer report ends the test run; the entry returns 0.
      EXPECT_EQ(t.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }
}

}  // namespace
