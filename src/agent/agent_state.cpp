#include "agent/agent_state.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "tillnex/dotenv.h"
#include "tillnex/env_binding.h"

namespace agent {

SharedState& State() {
  static SharedState* state = new SharedState;  // never destroyed: threads use it at exit
  return *state;
}

void loadEnvConfigLocked(SharedState& s) {
  // A file that is missing or unreadable sets nothing and stops the loading,
  // silently; the binding then sees whatever the environment holds.
  (void)tillnex::LoadEnvFiles({".env", tillnex::kConfigFile});
  auto bound = tillnex::BindConfig();
  if (!bound) {
    logging::Printf("Failed to load environment variable: {}\n", bound.error().text);
    exitAgent(1);
  }
  s.config = std::move(*bound);
}

void loadEnvConfig() {
  SharedState& s = State();
  common::MutexLock lock(s.mu);
  loadEnvConfigLocked(s);
}

tillnex::Config configSnapshot() {
  common::MutexLock lock(State().mu);
  return State().config;
}

std::shared_ptr<rabbitmq::Connection> connSnapshot() {
  common::MutexLock lock(State().mu);
  return State().conn;
}

peripheral::Peripheral lineprintSnapshot() {
  common::MutexLock lock(State().mu);
  return State().lineprint;
}

void exitAgent(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace agent
