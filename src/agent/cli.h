// The agent's command line: one boolean option, -v ("output log to stdout").
//
// Accepted forms: -v, --v, -v=<bool>, --v=<bool>, where <bool> is one of 1,
// t, T, true, TRUE, True, 0, f, F, false, FALSE, False. Parsing stops at the
// first argument that is not an option ("-" alone counts as one that is not)
// and after "--"; the rest is ignored. -h, -help (or --h, --help) ask for the
// usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

struct CommandLine {
  bool verbose = false;
};

struct CommandLineOutcome {
  // Set when the agent should go on; otherwise exit with exitStatus.
  std::optional<CommandLine> options;
  int exitStatus = 0;       // 0 after a help request, 2 for an unusable line
  std::string errorOutput;  // what goes to standard error (message and usage)
};

// args excludes the program name; program names the usage text's header.
CommandLineOutcome parseCommandLine(const std::string& program, const std::vector<std::string>& args);

std::string usageText(const std::string& program);

}  // namespace agent
