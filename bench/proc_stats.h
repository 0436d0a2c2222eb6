// What the benchmark reads about a running process from outside: its memory
// and threads from /proc, and its own CPU time (all its threads, living and
// ended; its child processes not included) from its CPU-time clock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace bench {

struct Footprint {
  long RssKiB = 0;      // VmRSS
  long RssAnonKiB = 0;  // heap, stacks and other private memory
  long RssFileKiB = 0;  // mapped files: the program and its shared libraries
  long HwmKiB = 0;      // peak VmRSS
  long PssKiB = 0;      // RSS with each shared page divided among its sharers
  int Threads = 0;
  int OpenFds = 0;
};

std::optional<Footprint> ReadFootprint(pid_t pid);

// CPU time consumed so far by the process itself (nanosecond resolution).
std::optional<std::chrono::nanoseconds> ProcessCpu(pid_t pid);

// Context switches so far, summed over the process's living threads
// (voluntary: the thread waited; involuntary: it was preempted).
struct Switches {
  long long Voluntary = 0;
  long long Involuntary = 0;
};
Switches ContextSwitches(pid_t pid);

}  // namespace bench
