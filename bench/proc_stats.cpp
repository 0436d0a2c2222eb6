/*
 * Samples a running process from outside through /proc and its CPU-time clock. ReadFootprint
 * parses the status, smaps_rollup and fd entries, ProcessCpu reads the process CPU clock, and
 * ContextSwitches sums the per-thread counters under task/. No state is kept between calls, so
 * each reading is a fresh snapshot.
 */
#include "proc_stats.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

std::optional<Footprint> ReadFootprint(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Footprint f;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](const char* key, long& out) {
      std::string k = std::string(key) + ":";
      // Prefix test on the key with its colon; stol skips the padding and stops at the unit, so
      // "VmRSS:   5120 kB" gives 5120.
      if (line.rfind(k, 0) == 0) out = std::stol(line.substr(k.size()));
    };
    value("VmRSS", f.RssKiB);
    value("RssAnon", f.RssAnonKiB);
    value("RssFile", f.RssFileKiB);
    value("VmHWM", f.HwmKiB);
    if (line.rfind("Threads:", 0) == 0) f.Threads = std::stoi(line.substr(8));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    // If smaps_rollup cannot be opened, the loop reads nothing and PssKiB stays 0.
    if (line.rfind("Pss:", 0) == 0) f.PssKiB = std::stol(line.substr(4));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.OpenFds;
  }
  return f;
}

std::optional<std::chrono::nanoseconds> ProcessCpu(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Switches ContextSwitches(pid_t pid) {
  Switches total;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "status");
    for (std::string line; std::getline(in, line);) {
      // 24 and 27 are the lengths of the two prefixes. A nonvoluntary line does not start with the
      // voluntary prefix, so each line adds to one counter only.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.Voluntary += std::stoll(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total.Involuntary += std::stoll(line.substr(27));
    }
  }
  return total;
}

}  // namespace bench
