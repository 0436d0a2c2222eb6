// The agent's process-wide state and its one lock.
//
// config, conn, lineprint and activationCodePrinted are shared by the main
// loop, the hot-plug handler and the shutdown task. Take `mu`, copy what you
// need, release it and work on the copy; never hold `mu` across a network
// call, a device access, a child process or a queue. A task that rewrites
// "tillnex.conf" copies config, calls tillnex::WriteConfig and reloads with
// loadEnvConfigLocked(s) within one hold, so no other rewrite falls between.
//
// The agent never changes its process environment: the reload binds config
// from the environment read once at start overlaid by what the files set
// (env below), so threads that read the environment never race it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "apispec/records.h"
#include "common/thread_annotations.h"
#include "peripheral/peripheral.h"
#include "tillnex/config.h"
#include "tillnex/dotenv.h"

namespace rabbitmq {
class Connection;
}

namespace agent {

struct SharedState {
  // When the state was made, which main does first: the agent's start.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  common::Mutex mu;
  // Replaced whole by each reload; nothing changes it in place.
  tillnex::Config config GUARDED_BY(mu);
  // The broker connection, from the first successful dial until the end.
  std::shared_ptr<rabbitmq::Connection> conn GUARDED_BY(mu);
  // The receipt printer most recently plugged in; CanPrint is false until one
  // was seen. A copy: the serving task owns the original.
  peripheral::Peripheral lineprint GUARDED_BY(mu);
  bool activationCodePrinted GUARDED_BY(mu) = false;
  // An auto-registration answer that could not be stored yet. It is stored
  // by the next check instead of registering the box once more, so a box
  // registers at most once per blank configuration while the process runs.
  std::optional<apispec::TillnexAutoRegisterResponse> pendingRegistration GUARDED_BY(mu);
  // The starting environment (read when the state is made) and every value
  // the files have set since.
  tillnex::LoadedEnvironment env GUARDED_BY(mu){tillnex::ProcessEnvironment()};
};

// The one instance; lives until the process ends (never destroyed). Made by
// the first call, which reads the process environment: main calls it before
// any other thread starts.
SharedState& State();

// Loads ".env" then "tillnex.conf" on top of the starting environment and
// replaces config with a freshly bound record; child processes get the
// result without the record's variables (the token and the broker password
// among them). If the record cannot be bound it logs "Failed to load
// environment variable: <error>" and ends the process with status 1. Takes
// the lock.
void loadEnvConfig() EXCLUDES(State().mu);
// The same, for a caller that already holds the lock (rewrite + reload).
void loadEnvConfigLocked(SharedState& s) REQUIRES(s.mu);

// Copies taken under the lock.
tillnex::Config configSnapshot() EXCLUDES(State().mu);
std::shared_ptr<rabbitmq::Connection> connSnapshot() EXCLUDES(State().mu);
peripheral::Peripheral lineprintSnapshot() EXCLUDES(State().mu);

// Ends the process at once with the status, after flushing standard output
// and standard error. Static destructors do not run, so threads still at work
// cannot race them.
[[noreturn]] void exitAgent(int status);

}  // namespace agent
