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

namespace bench {

class Child {
 public:
  // Starts argv (looked up on the PATH of `env` merged over this process's
  // environment, minus every TILLNEX_* variable) in workdir.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
        const std::map<std::string, std::string>& env, const std::filesystem::path& output);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running();
  // Sends the signal and waits (bounded); the exit status, or -1 when it
  // ended by a signal or had to be killed.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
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
