#include "support/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

Footprint SelfFootprint() {
  Footprint f;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    auto number = [&](const char* key) { return std::stol(line.substr(std::string(key).size())); };
    if (line.starts_with("VmRSS:")) f.rssKiB = number("VmRSS:");
    if (line.starts_with("VmHWM:")) f.hwmKiB = number("VmHWM:");
    if (line.starts_with("Threads:")) f.threads = static_cast<int>(number("Threads:"));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.openFds;
  }
  return f;
}

void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

TempDir::TempDir() {
  std::string pattern = "/tmp/tillnex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

namespace {
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}
}  // namespace

std::string AmqpUrl() { return EnvOr("TILLNEX_TEST_AMQP_URL", "amqp://guest:guest@127.0.0.1:5673/"); }
std::string RabbitNode() { return EnvOr("TILLNEX_TEST_RABBITMQ_NODE", "tillnex-test@localhost"); }

std::filesystem::path AgentBinary() { return std::filesystem::path(TILLNEX_BINARY_DIR) / "tillnex"; }
std::filesystem::path SourceDir() { return TILLNEX_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return TILLNEX_BINARY_DIR; }

}  // namespace testing_support
