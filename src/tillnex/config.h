// The agent's persistent state: the Config record and its file,
// "tillnex.conf", in the working directory.
//
// The store works by write-then-reload: nothing changes a Config in place; a
// step that learns a value rewrites the whole file with WriteConfig and then
// reloads (see env_binding.h). Callers serialise rewrites themselves (the
// agent does it under its process-wide lock).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tillnex {

inline constexpr const char* kConfigFile = "tillnex.conf";
// The name of the new content until it replaces the old, beside the file
// (beside the link's target when "tillnex.conf" is a symbolic link).
inline constexpr const char* kTempSuffix = ".tmp";

// Fields in binding order; each is bound from TILLNEX_<NAME> (see
// env_binding.h). All but CoreApiUrl are stored in "tillnex.conf".
struct Config {
  std::string ConnectionString;       // TILLNEX_CONNECTION_STRING
  common::TillnexId TillnexId = 0;    // TILLNEX_TILLNEX_ID
  std::string Identifier;             // TILLNEX_IDENTIFIER
  std::string ActivationCode;         // TILLNEX_ACTIVATION_CODE
  std::vector<std::string> Peripherals;  // TILLNEX_PERIPHERALS, joined with ","
  std::string Token;                  // TILLNEX_TOKEN
  std::string CoreApiUrl;             // TILLNEX_CORE_API_URL, never written
  // TILLNEX_PRINT_CONFIRMATION, optional (empty when unset), never written:
  // "accepted" makes a print request's "OK" mean only that the spooler took
  // the job; otherwise it means the job completed.
  std::string PrintConfirmation = {};

  bool operator==(const Config&) const = default;
};

// Creates "tillnex.conf" (mode 0600) holding the six initial lines, 129 bytes;
// through a symbolic link, the link's target is created. A failure is logged
// and returned; a file that could not be written whole is removed again, so
// the next start makes it afresh.
common::Status CreateConfig();

// The text of "tillnex.conf" for these values: one line per key, in the order
// IDENTIFIER, ACTIVATION_CODE, TILLNEX_ID, CONNECTION_STRING, PERIPHERALS
// (joined with ","), TOKEN. Each value is written so that the reader
// (dotenv.h) gives it back byte for byte:
// - as it stands when the reader takes it literally ("abc", "a=b:c", "");
// - else in single quotes ('p#ss' keeps the "#", '$HOME' the "$");
// - else in double quotes with "\" and "$" escaped ("it's#\"q\"");
// - else, for the few values whose quotes and "#"s defeat both quoted forms
//   (the reader's comment rule counts quotes between "#"s) and for values too
//   long for one line, on several lines of the same key, each appending a
//   piece to the value the line before gave it ("K=", "K=${K}piece",
//   "K=\"${K}#\"", ...), which the reader's expansion of earlier lines joins.
// Values that hold a line feed, a carriage return or a NUL byte cannot be
// read back from any line and are refused; the error names the key, never the
// value (it may be a secret), as does the error for values too large for the
// reader to take.
common::Result<std::string> FormatConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                                         const std::string& tillnexId, const std::string& connectionString,
                                         const std::vector<std::string>& peripherals, const std::string& token);

// Replaces the content of the existing "tillnex.conf" with FormatConfig's
// text. The file is never created here: a missing, unopenable or non-regular
// file is the error, logged and returned, as is a value FormatConfig refuses.
//
// The new content goes to a temporary file beside the file (beside the
// target when "tillnex.conf" is a symbolic link, so the link stays a link),
// takes the old file's owner, group and mode, is flushed to disk and renamed
// over the old one: "tillnex.conf" then holds the old or the new content
// whole, whenever the process or the machine stops. When no temporary file
// can be made there (a directory the agent may not write, a file of another
// owner that the agent may write but not give to that owner, a file mounted
// on its own), the file is rewritten in
// place instead: written from its start, cut to the new length and flushed.
// Only then can a crash in the middle of the rewrite leave a mix of both
// contents. Any failure is logged and returned.
common::Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                           const std::string& tillnexId, const std::string& connectionString,
                           const std::vector<std::string>& peripherals, const std::string& token);

}  // namespace tillnex
