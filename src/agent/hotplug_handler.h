// The hot-plug handler task: consumes what the hot-plug monitor hands over.
//
// An event is about a device the allow-list ("allowed_peripherals.txt") must
// admit, as on the USB scan; events about other devices are ignored (an added
// one is logged). An added receipt printer becomes lineprint, the printer the
// state loop prints its activation code and outage notice on; an added
// device is registered and served through registeredPeripheral. The removal
// of lineprint's printer forgets it, so nothing more is printed on a printer
// that is gone until one is plugged in again; any printer's removal lets the
// activation code be printed once more.
#pragma once

#include "agent/uevent.h"

namespace agent {

// Takes every item (an accepted event, a monitor failure, or lost events)
// off the queue until the queue is closed. Runs in a thread of its own for
// the life of the process.
void RunHotplugHandler(HotplugQueue& queue);

// After the kernel dropped hot-plug events, the removal of lineprint's printer
// may be among them: the first call after such a loss forgets lineprint when
// its printer is no longer on the USB bus. Every other call does nothing. The
// USB scan calls it at the head of every check.
void recheckLineprintAfterLostEvents();

}  // namespace agent
