// Runs a program as a child process for the tool tests, with standard output
// and standard error kept apart and a bounded wait.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tools_test {

struct ProgramRun {
  int status = -1;  // exit status; -1 when it ended by a signal or ran too long
  std::string out;
  std::string err;
};

// argv[0] is a path or a name looked up on PATH (of the merged environment).
// `env` is laid over the test's own environment. A run longer than `limit` is
// killed and reported as a test failure.
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tools_test
