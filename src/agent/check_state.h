// The state check that the main loop runs every five seconds.
#pragma once

namespace agent {

// One pass over the box's state: the USB scan, then the enrolment and
// connection steps, then the queues to serve. Runs only in the main loop, so
// never twice at once. Logs its own failures; never ends the process except
// on a failed token request.
void checkState();

}  // namespace agent
