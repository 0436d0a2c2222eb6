// Child processes, started with an argument list and never through a shell.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace common {

enum class ChildOutput { kCapture, kDiscard };

struct ProcessOutcome {
  int exit_status = 0;  // -1 when the child was ended by a signal
  std::string output;   // standard output, when captured
};

// The environment that RunProcess hands to its children, one "NAME=value"
// entry each. Until it is set, and after it is reset with nullopt, children
// get this process's own environment. Safe to call from any thread; a child
// started at the same moment gets either the old or the new set whole.
void SetChildEnvironment(std::optional<std::vector<std::string>> entries);

// Starts argv[0] (looked up on the PATH of this process) with the arguments
// argv[1..], the environment of SetChildEnvironment, standard input from
// /dev/null and standard error discarded, and waits for it to end.
// Standard output is captured or discarded. The error result means the child
// could not be started at all, or (with a timeout) that it was killed after
// running too long; a child that ran and failed is an outcome with a non-zero
// exit status.
Result<ProcessOutcome> RunProcess(const std::vector<std::string>& argv,
                                  ChildOutput output = ChildOutput::kCapture,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace common
