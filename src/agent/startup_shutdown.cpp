#include "agent/startup_shutdown.h"

#include "rabbitmq/connection.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "agent/agent_state.h"
#include "common/log.h"

namespace agent {
namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

constexpr auto kShutdownDeadline = std::chrono::seconds(10);

void shutdownTask() {
  sigset_t set = shutdownSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  logging::Print("Shutting down Tillnex...");
  // Nothing below may keep the process alive for long.
  std::thread([] {
    std::this_thread::sleep_for(kShutdownDeadline);
    exitAgent(0);
  }).detach();

  closeBrokerConnection();
  HotplugRuntime& hotplug = Hotplug();
  // The queue closes first: a monitor waiting to hand over an event must not
  // hold up its stop, and the socket's closing below is no failure to report.
  hotplug.queue.Close();
  hotplug.ueventConn.Close();
  {
    common::MutexLock lock(hotplug.mu);
    if (hotplug.udevMonitor) hotplug.udevMonitor->Stop();
  }
  exitAgent(0);
}

}  // namespace

HotplugRuntime& Hotplug() {
  static HotplugRuntime* runtime = new HotplugRuntime;  // never destroyed: threads use it at exit
  return *runtime;
}

void blockShutdownSignals() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startShutdownTask() { std::thread(shutdownTask).detach(); }

void closeBrokerConnection() {
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (!conn) return;
  (void)conn->Close();  // orderly connection.close; the result does not matter now
}

}  // namespace agent
