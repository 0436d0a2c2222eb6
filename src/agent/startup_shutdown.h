// The signal-driven shutdown, and the hot-plug pieces that it stops.
//
// blockShutdownSignals must run in the main thread before any other thread
// starts, so that SIGINT, SIGTERM and SIGQUIT reach only the shutdown task.
#pragma once

#include <memory>

#include "agent/uevent.h"
#include "common/thread_annotations.h"

namespace agent {

// The hot-plug pieces that main sets up and the shutdown task closes. The
// socket is created unconnected at start; udevMonitor stays empty until the
// monitor is started.
struct HotplugRuntime {
  UeventConn ueventConn;
  HotplugQueue queue;
  common::Mutex mu;
  std::unique_ptr<UdevMonitor> udevMonitor GUARDED_BY(mu);
};

// The one instance; lives until the process ends (never destroyed).
HotplugRuntime& Hotplug();

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread, and so in every
// thread it starts later.
void blockShutdownSignals();

// Starts the shutdown task: it waits for the first of the three signals,
// logs "Shutting down Tillnex...", closes the broker connection, closes the
// uevent socket, stops the hot-plug monitor and ends the process with status
// 0. Should any of that hang, the process still ends 10 seconds after the
// signal.
void startShutdownTask();

// Closes the broker connection held in the shared state, if any, in the
// broker protocol's orderly way; the result is ignored.
void closeBrokerConnection();

}  // namespace agent
