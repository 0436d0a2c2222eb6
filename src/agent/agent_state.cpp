#include "agent/agent_state.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"
#include "common/process.h"
#include "tillnex/dotenv.h"
#include "tillnex/env_binding.h"

namespace agent {

SharedState& State() {
  static SharedState* state = new SharedState;  // never destroyed: threads use it at exit
  return *state;
}

namespace {

// What child processes (lsusb, lpr, bash) get: everything but the record's
// variables, which hold the box's secrets and are no business of theirs.
std::vector<std::string> childEnvironment(const tillnex::LoadedEnvironment& env) {
  tillnex::EnvMap all = env.All();
  for (const std::string& name : tillnex::ConfigVariableNames()) all.erase(name);
  std::vector<std::string> entries;
  entries.reserve(all.size());
  for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

void loadEnvConfigLocked(SharedState& s) {
  // A file that is missing or unreadable sets nothing and stops the loading,
  // silently; the binding then sees whatever was loaded before.
  (void)s.env.Load({".env", tillnex::kConfigFile});
  common::SetChildEnvironment(childEnvironment(s.env));
  const tillnex::LoadedEnvironment& env = s.env;
  auto bound = tillnex::BindConfigFrom([&env](const std::string& name) { return env.Lookup(name); });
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
