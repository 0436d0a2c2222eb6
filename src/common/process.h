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

// Starts argv[0] (looked up on PATH) with the arguments argv[1..], standard
// input from /dev/null and standard error discarded, and waits for it to end.
// Standard output is captured or discarded. The error result means the child
// could not be started at all, or (with a timeout) that it was killed after
// running too long; a child that ran and failed is an outcome with a non-zero
// exit status.
Result<ProcessOutcome> RunProcess(const std::vector<std::string>& argv,
                                  ChildOutput output = ChildOutput::kCapture,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace common
