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
inline constexpr const char* kConfigTempFile = "tillnex.conf.tmp";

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

// Creates "tillnex.conf" (mode 0600) holding the six initial lines, 129 bytes.
// An open failure is logged and returned; a write failure is printed on
// standard output and still counts as success.
common::Status CreateConfig();

// Replaces the content of the existing "tillnex.conf" with the six lines built
// from the arguments (values unchanged, peripherals joined with ","). The file
// is never created here: a missing or unopenable file is the open error,
// logged and returned. The new content goes to "tillnex.conf.tmp" (mode 0600)
// in the same directory, is flushed to disk and renamed over the old file, so
// "tillnex.conf" always holds either the old or the new content whole. A
// failure on that way is logged and returned too; the old content then stays.
common::Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                           const std::string& tillnexId, const std::string& connectionString,
                           const std::vector<std::string>& peripherals, const std::string& token);

}  // namespace tillnex
