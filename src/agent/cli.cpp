/*
 * Parses the agent's arguments left to right into CommandLine. The result is either the options to
 * run with, or an exit status and the text for standard error.
 */
#include "agent/cli.h"

#include <fmt/format.h>

namespace agent {
namespace {

std::optional<bool> parseBool(const std::string& text) {
  // Only these exact spellings are accepted; "yes" or "tRue" give nullopt.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

CommandLineOutcome unusable(const std::string& program, const std::string& message) {
  // Exit status 2, then the message followed by the usage text.
  return CommandLineOutcome{std::nullopt, 2, message + "\n" + usageText(program)};
}

}  // namespace

std::string usageText(const std::string& program) {
  return fmt::format("Usage of {}:\n  -v\toutput log to stdout\n", program);
}

CommandLineOutcome parseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine options;
  for (const std::string& arg : args) {
    // A bare "-" or any argument not starting with '-' ends parsing.
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is no option
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      minuses = 2;
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return unusable(program, fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    // The search starts at 1 because a leading '=' was already rejected. "-v=" yields an empty
    // value, which fails parseBool.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "v") {
      if (name == "h" || name == "help") return CommandLineOutcome{std::nullopt, 0, usageText(program)};
      return unusable(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      options.verbose = true;
      continue;
    }
    std::optional<bool> parsed = parseBool(*value);
    if (!parsed) return unusable(program, fmt::format("invalid boolean value \"{}\" for -v: parse error", *value));
    // A later -v overrides an earlier one: "-v -v=false" leaves verbose false.
    options.verbose = *parsed;
  }
  return CommandLineOutcome{options, 0, ""};
}

}  // namespace agent
