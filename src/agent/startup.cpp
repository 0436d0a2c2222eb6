#include "agent/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "agent/agent_state.h"
#include "agent/check_state.h"
#include "agent/hotplug_handler.h"
#include "agent/startup_shutdown.h"
#include "agent/uevent.h"
#include "common/log.h"
#include "tillnex/config.h"

namespace agent {

void setUpLogger(bool verbose) {
  if (logging::ConnectSystemLog(5, "tillnex") && verbose) logging::UseStandardOutput();
}

void ensureConfigFile() {
  struct stat info {};
  const bool exists = ::stat(tillnex::kConfigFile, &info) == 0;
  if (!exists && errno != ENOENT) return;
  // An empty regular file holds no enrolment: it is what a crash or power cut
  // between the creation and the first write leaves behind, and it would stop
  // every later start at the binding. It is made afresh like a missing one.
  if (exists && !(S_ISREG(info.st_mode) && info.st_size == 0)) return;
  if (auto created = tillnex::CreateConfig(); !created) {
    logging::Printf("Failed to create config file: {}\n", created.error().text);
    exitAgent(1);
  }
}

void runMainLoop() {
  auto matcher = getUdevMatcher();
  if (!matcher) {
    logging::Print(matcher.error().text);
    exitAgent(1);
  }
  logging::Print("Monitoring UEvent kernel message to user-space...");
  HotplugRuntime& hotplug = Hotplug();
  if (!hotplug.ueventConn.Connect()) {
    logging::Print("Unable to connect to Netlink Kobject UEvent socket");
    exitAgent(1);
  }
  {
    common::MutexLock lock(hotplug.mu);
    hotplug.udevMonitor = UdevMonitor::Start(hotplug.ueventConn, hotplug.queue, std::move(*matcher));
  }
  std::thread(RunHotplugHandler, std::ref(hotplug.queue)).detach();

  while (true) {
    checkState();
    // The pause runs from the end of one check to the start of the next.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace agent
