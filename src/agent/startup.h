// Start-up and the main loop of the agent.
#pragma once

namespace agent {

// Connects the logger to the local system log (priority 5, tag "tillnex").
// When that works, -v sends the lines to standard output instead; when it
// does not, lines go to standard error and -v has no effect.
void setUpLogger(bool verbose);

// Creates "tillnex.conf" when it does not exist, or exists empty (what a crash
// right after its creation leaves). If it cannot be created,
// logs "Failed to create config file: <error>" and ends the process with
// status 1. Any other outcome of the look-up goes straight on.
void ensureConfigFile();

// Builds the device-event matcher, connects the uevent socket, starts the
// hot-plug monitor and its handler task, then runs checkState for ever with a
// pause of five seconds after each check. Failures to set up the hot-plug
// pieces end the process with status 1. Never returns.
[[noreturn]] void runMainLoop();

}  // namespace agent
