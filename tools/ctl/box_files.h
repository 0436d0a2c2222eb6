// What the operator tool reads from the agent's working directory:
// "tillnex.conf" (the enrolment state), ".env" and "allowed_peripherals.txt".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tillnex/dotenv.h"

namespace ctl {

// The enrolment state as the agent stored it. Values are kept as written.
struct BoxState {
  std::string id;  // TILLNEX_TILLNEX_ID, "0" before auto-registration
  std::string identifier;
  std::string activationCode;
  std::string connectionString;
  std::vector<std::string> peripherals;  // "<vid><pid>" entries
  std::string token;
};

// Reads "<dir>/tillnex.conf" with the agent's own file reader. The error says
// in plain words what is wrong (missing file, no permission, bad line).
common::Result<BoxState> ReadBoxState(const std::filesystem::path& dir);

// The broker URL the tool uses when none is given: TILLNEX_CONNECTION_STRING
// of "<dir>/tillnex.conf"; an error when there is none yet.
common::Result<std::string> BrokerUrlFromDir(const std::filesystem::path& dir);

// The broker URL from the first line of a file ("-": standard input), white
// space around it dropped. The error names the file and never holds any of
// its content.
common::Result<std::string> BrokerUrlFromFile(const std::string& path);

// The box's queue "<id>-main" and a peripheral's "<id>-<vid>-<pid>".
std::string BoxQueue(const std::string& id);
std::string PeripheralQueue(const std::string& id, const std::string& vendorId,
                            const std::string& productId);

// "set (N characters)" or "(none)": never any part of the secret.
std::string MaskSecret(const std::string& secret);

// One line in words for where the enrolment stands.
std::string EnrolmentStage(const BoxState& state);

// "" for a URL that uses TLS or stays on loopback; otherwise a note for the
// end of a status line that the named secrets travel in clear.
std::string CleartextNote(const std::string& url, const std::string& secrets);

// The status report: the working directory's files, the back-end (from
// ".env"), the state with the identifier, the token and the broker password
// masked, the back-end and broker noted where they go without TLS, and the
// queue names.
std::string StatusReport(const std::filesystem::path& dir, const BoxState& state);

}  // namespace ctl
