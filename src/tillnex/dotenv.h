// The reader of the agent's key=value files (".env" and "tillnex.conf") and
// the variables the agent binds its record from.
//
// Syntax, line by line (lines end at a line feed; a carriage return before it
// is dropped; a line holds at most 65,535 bytes):
// - blank lines and lines whose first non-blank character is "#" are skipped;
// - an unquoted "#" starts a comment; a "#" inside quotes is kept;
// - the separator is the first "=", or the first ":" when that comes earlier
//   or there is no "="; everything after it is the value;
// - the key loses surrounding white space and a leading "export ";
// - the value loses surrounding spaces; 'single quotes' keep the inside as it
//   stands; "double quotes" first turn every \n and \r into a line end, then
//   drop a backslash before any other character but "$", then expand
//   variables (so "a\\nb" gives "a", a line end, "b"); unquoted values
//   expand variables;
// - $NAME and ${NAME} (NAME of A-Z, 0-9, _) expand to the value NAME got on an
//   earlier line of the same file, else to nothing; \$ keeps a literal "$";
// - the last of several lines with one key wins.
// One bad line makes the whole file unreadable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tillnex {

using EnvMap = std::map<std::string, std::string>;

// Longest line the reader accepts, in bytes before the line end.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Parses one file's whole content.
common::Result<EnvMap> ParseEnvText(std::string_view content);

// Reads and parses one file, a regular file only: a FIFO or a device is an
// error at once, never waited on (common::ReadRegularFile). Errors name the
// path ("open .env: no such file or directory").
common::Result<EnvMap> ReadEnvFile(const std::string& path);

// A copy of this process's environment. Read it before other threads start:
// the agent reads it once, at the very start, and never changes it.
EnvMap ProcessEnvironment();

// The variables the agent binds its record from: the environment it was
// started with, overlaid by every value that the loaded files have set so
// far. The process environment itself is never changed, so the threads that
// read it at any moment (the time zone of the log lines, the HTTP client,
// the start of child processes) never race a reload. Not thread-safe itself;
// the agent keeps it under its process-wide lock.
class LoadedEnvironment {
 public:
  explicit LoadedEnvironment(EnvMap start = {});

  // Loads the files in order, each value replacing the one the variable had,
  // so a later file wins over an earlier one and both over the starting
  // environment. The first file that cannot be read or parsed sets nothing
  // and ends the loading (later files are not read); its error is returned.
  // Values are never removed: a key taken out of a file keeps the last value
  // it was loaded with. A line with an empty key sets nothing, and a value is
  // taken up to its first NUL byte, as the process environment would hold
  // them.
  common::Status Load(const std::vector<std::string>& paths);

  // The value of a variable, nullopt when neither the files nor the starting
  // environment have it.
  std::optional<std::string> Lookup(const std::string& name) const;

  // Every variable with its value.
  EnvMap All() const;

 private:
  EnvMap start_;
  EnvMap loaded_;
};

}  // namespace tillnex
