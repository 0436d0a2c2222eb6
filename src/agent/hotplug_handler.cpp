#include "agent/hotplug_handler.h"

namespace agent {

void RunHotplugHandler(HotplugQueue& queue) {
  // Events are only drained for now, so that the monitor never waits on us.
  while (queue.Receive()) {
  }
}

}  // namespace agent
