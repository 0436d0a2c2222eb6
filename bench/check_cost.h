// The cost of the agent's periodic state check, measured from outside.
//
// The stand-in lsusb stamps the start of every check (its listing call). The
// agent pauses 5 s after each check, so start-to-start minus 5 s is the wall
// time of one check. The agent's own CPU time (its CPU-time clock: every
// thread, no child process) is sampled 3 s after each check start, when the
// check is over, and again 4.9 s after it, before the next one: the first
// samples give the CPU per period, the pairs give the background rate (I/O
// thread, heartbeats), and their difference is what the check itself costs.
#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "rig.h"

namespace bench {

struct CheckCost {
  int Devices = 0;
  int Checks = 0;
  double WallMedianMs = 0;
  double WallMaxMs = 0;
  double CpuPerPeriodMs = 0;   // everything the agent ran in one 5 s period
  double IdleCpuMsPerSec = 0;  // its background rate between checks
  double CpuPerCheckMs = 0;    // CpuPerPeriodMs minus the background share
  std::map<std::string, double> LsusbCallsPerCheck;
  bool Overlapped = false;  // a check outlasted the 3 s mark: figures unsure
};

// Measures `checks` consecutive checks of the running agent in the box.
common::Result<CheckCost> MeasureChecks(AgentBox& box, int devices, int checks);

}  // namespace bench
