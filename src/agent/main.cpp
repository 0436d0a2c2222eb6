// The tillnex agent: enrols the box with the back-end, serves its request
// queues and drives the shop's USB peripherals until a shutdown signal.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cli.h"
#include "agent/startup.h"
#include "agent/startup_shutdown.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the shutdown task sees the signals.
  agent::blockShutdownSignals();
  // A closed standard output or peer socket is an error to handle, not a
  // reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // The shared state reads the starting environment: before any thread.
  agent::State();
  agent::Hotplug();  // the uevent socket record, still unconnected

  std::vector<std::string> args(argv + 1, argv + argc);
  agent::CommandLineOutcome commandLine = agent::parseCommandLine(argc > 0 ? argv[0] : "tillnex", args);
  if (!commandLine.options) {
    std::fputs(commandLine.errorOutput.c_str(), stderr);
    agent::exitAgent(commandLine.exitStatus);
  }

  // Before anything that can get stuck (a log daemon that does not accept, a
  // file system that does not answer), so that a shutdown signal always ends
  // the process.
  agent::startShutdownTask();
  agent::setUpLogger(commandLine.options->verbose);
  agent::ensureConfigFile();
  agent::loadEnvConfig();
  agent::runMainLoop();
}
