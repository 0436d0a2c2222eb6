// The hot-plug handler task: consumes what the hot-plug monitor hands over.
#pragma once

#include "agent/uevent.h"

namespace agent {

// Takes every item (an accepted event or a monitor failure) off the queue
// until the queue is closed. Runs in a thread of its own for the life of the
// process.
void RunHotplugHandler(HotplugQueue& queue);

}  // namespace agent
