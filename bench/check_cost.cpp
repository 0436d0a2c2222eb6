#include "check_cost.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "proc_stats.h"

namespace bench {
namespace {

double NowEpoch() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepUntilEpoch(double at) {
  double left = at - NowEpoch();
  if (left <= 0) return;
  timespec ts{static_cast<time_t>(left), static_cast<long>((left - static_cast<double>(static_cast<time_t>(left))) * 1e9)};
  nanosleep(&ts, nullptr);
}

}  // namespace

common::Result<CheckCost> MeasureChecks(AgentBox& box, int devices, int checks) {
  using namespace std::chrono_literals;
  constexpr double kAfterCheck = 3.0;
  constexpr double kBeforeNext = 4.9;
  const std::size_t first = box.ListingTimes().size();
  std::vector<double> starts;
  std::vector<double> cpuAfter;   // ms, kAfterCheck after each start
  std::vector<double> cpuBefore;  // ms, kBeforeNext after each start
  auto cpuMs = [&]() -> common::Result<double> {
    auto cpu = ProcessCpu(box.pid());
    if (!cpu) return common::Fail("cannot read the agent's CPU clock");
    return std::chrono::duration<double, std::milli>(*cpu).count();
  };
  for (int k = 0; k <= checks; ++k) {
    std::vector<double> times;
    if (!WaitFor([&] { return (times = box.ListingTimes()).size() > first + k; }, 30s)) {
      return common::Fail("no state check started within 30 s");
    }
    const double start = times[first + k];
    starts.push_back(start);
    SleepUntilEpoch(start + kAfterCheck);
    auto a = cpuMs();
    if (!a) return std::unexpected(a.error());
    cpuAfter.push_back(*a);
    if (k == checks) break;
    SleepUntilEpoch(start + kBeforeNext);
    auto b = cpuMs();
    if (!b) return std::unexpected(b.error());
    cpuBefore.push_back(*b);
  }

  CheckCost cost;
  cost.Devices = devices;
  cost.Checks = checks;
  std::vector<double> walls;
  double idleMs = 0;
  for (int k = 0; k < checks; ++k) {
    walls.push_back((starts[k + 1] - starts[k] - 5.0) * 1000.0);
    idleMs += cpuBefore[k] - cpuAfter[k];
  }
  std::vector<double> sorted = walls;
  std::sort(sorted.begin(), sorted.end());
  cost.WallMedianMs = sorted[sorted.size() / 2];
  cost.WallMaxMs = sorted.back();
  cost.Overlapped = cost.WallMaxMs > kAfterCheck * 1000.0;
  const double period = (starts[checks] - starts[0]) / checks;
  cost.CpuPerPeriodMs = (cpuAfter[checks] - cpuAfter[0]) / checks;
  cost.IdleCpuMsPerSec = idleMs / (checks * (kBeforeNext - kAfterCheck));
  cost.CpuPerCheckMs = std::max(0.0, cost.CpuPerPeriodMs - cost.IdleCpuMsPerSec * period);
  for (const auto& [kind, n] : box.LsusbCalls(starts[0], starts[checks])) {
    cost.LsusbCallsPerCheck[kind] = static_cast<double>(n) / checks;
  }
  return cost;
}

}  // namespace bench
