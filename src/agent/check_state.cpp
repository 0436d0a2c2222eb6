#include "agent/check_state.h"

#include "agent/agent_state.h"
#include "agent/enrolment_sequence.h"
#include "agent/usb_scan.h"
#include "common/log.h"

namespace agent {

void checkState() {
  scanUsb();

  if (!isOnline()) return;
  if (!isActivated()) {
    if (auto code = activateTillnex(); !code) {
      logging::Print(code.error().text);
      return;
    }
  }
  if (!isConnected()) {
    if (auto polled = awaitConnection(); !polled) {
      logging::Print(polled.error().text);
      return;
    }
  }
  if (!isAuthed()) {
    if (auto fetched = fetchToken(); !fetched) {
      logging::Print(fetched.error().text);
      return;
    }
  }
  if (!connSnapshot()) {
    if (auto dialled = connectMessageQueue(); !dialled) {
      logging::Print(dialled.error().text);
      return;
    }
  }
  if (!isTillnexConnected()) addTillnex();
  // A consumer started just now may not be visible yet; the peripherals'
  // queues then wait for a later check.
  if (isTillnexConnected()) addRegisteredPeripherals();
}

}  // namespace agent
