// The reader of the agent's key=value files (".env" and "tillnex.conf") and
// their loading into the process environment.
//
// Syntax, line by line (lines end at a line feed; a carriage return before it
// is dropped; a line holds at most 65,535 bytes):
// - blank lines and lines whose first non-blank character is "#" are skipped;
// - an unquoted "#" starts a comment; a "#" inside quotes is kept;
// - the separator is the first "=", or the first ":" when that comes earlier
//   or there is no "="; everything after it is the value;
// - the key loses surrounding white space and a leading "export ";
// - the value loses surrounding spaces; 'single quotes' keep the inside as it
//   stands; "double quotes" turn \n and \r into line ends, drop a backslash
//   before any other character but "$", and expand variables; unquoted values
//   expand variables;
// - $NAME and ${NAME} (NAME of A-Z, 0-9, _) expand to the value NAME got on an
//   earlier line of the same file, else to nothing; \$ keeps a literal "$";
// - the last of several lines with one key wins.
// One bad line makes the whole file unreadable.
#pragma once

#include <map>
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

// Reads and parses one file. Errors name the path ("open .env: no such file
// or directory").
common::Result<EnvMap> ReadEnvFile(const std::string& path);

// Loads the files in order into the process environment, each variable
// replacing any earlier value, so a later file wins over an earlier one and
// both over the starting environment. The first file that cannot be read or
// parsed sets nothing and ends the loading (later files are not read); its
// error is returned. Variables are never removed. Not safe against threads
// that read the environment at the same moment; the agent calls it under its
// process-wide lock.
common::Status LoadEnvFiles(const std::vector<std::string>& paths);

}  // namespace tillnex
