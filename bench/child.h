// Child processes of the benchmark: the agent, the back-end simulator and the
// baseline responder, each with standard output and error in one file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/background_process.h"

namespace bench {

// Every TILLNEX_* variable of the benchmark's own environment is left out.
class Child : public common::BackgroundProcess {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
        const std::map<std::string, std::string>& env, const std::filesystem::path& output);
};

std::string ReadAll(const std::filesystem::path& path);
void WriteAll(const std::filesystem::path& path, const std::string& text);

// Polls `ready` every 20 ms until it holds or the time is up.
template <typename F>
bool WaitFor(F ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts{0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace bench
