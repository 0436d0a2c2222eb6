// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Polls the predicate every 20 ms until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// The broker of the test run: TILLNEX_TEST_AMQP_URL, or the private node that
// scripts/test-services.sh starts (amqp://guest:guest@127.0.0.1:5673/).
std::string AmqpUrl();
// The node name for rabbitmqctl -n: TILLNEX_TEST_RABBITMQ_NODE, or the
// private node's name.
std::string RabbitNode();

// This process's footprint, read from /proc/self.
struct Footprint {
  long rssKiB = 0;  // VmRSS
  long hwmKiB = 0;  // VmHWM: the peak of VmRSS since start or ResetPeakRss
  int threads = 0;
  int openFds = 0;
};
Footprint SelfFootprint();
// Starts VmHWM afresh from the current VmRSS.
void ResetPeakRss();

// Built with AddressSanitizer or ThreadSanitizer: memory figures mean
// nothing there (shadow memory, quarantine).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Path of the built agent and of the source tree.
std::filesystem::path AgentBinary();
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace testing_support
