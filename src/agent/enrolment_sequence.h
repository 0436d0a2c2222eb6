// The enrolment and connection chain of the state check: each step ensures
// one thing (back-end reachable, box registered, connection string, token,
// broker connection, own queue served) and runs only while that thing is
// missing. All progress but the broker connection lives in "tillnex.conf",
// so after a restart the chain resumes where it stood.
//
// Every step copies what it reads from the shared state under its lock and
// makes its network, printer and broker calls on the copies without the lock.
// A step that stores a value takes the lock again, copies config afresh,
// rewrites the file and reloads within that one hold.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"

namespace agent {

bool isActivated();  // Identifier set
bool isConnected();  // ConnectionString set
bool isAuthed();     // Token set

// Whether the back-end answers; otherwise logs "No internet connection" at
// every call and prints it on lineprint once per outage: at the first failed
// call, after the back-end last answered (or since start), at which lineprint
// can print. The first answer after an outage logs "Internet connection
// restored".
bool isOnline();

// The outcome of the latest reachability check (isOnline) and when it was
// made; nullopt before the first one.
struct BackendCheck {
  bool reachable = false;
  std::chrono::system_clock::time_point at;
};
std::optional<BackendCheck> lastBackendCheck();
// Auto-registers the box and stores identifier, code and id (connection
// string emptied). Returns the activation code. An answer that cannot be
// stored is kept and stored by the next call, which makes no new
// registration; the write's error is returned meanwhile.
common::Result<std::string> activateTillnex();
// Prints the activation code once on lineprint, then polls for the broker
// connection string and stores it.
common::Status awaitConnection();
// Fetches and stores the token (an empty one too). A failed request ends the
// process inside the call.
common::Status fetchToken();
// Dials the broker and keeps the connection in the shared state.
common::Status connectMessageQueue();
// Whether the box's own queue is served: by this process (served_queues.h),
// or else, as the broker says, by a consumer anywhere.
bool isTillnexConnected();
// Starts a task that serves the box's own queue unless this process serves it
// already; returns at once.
void addTillnex();

}  // namespace agent
