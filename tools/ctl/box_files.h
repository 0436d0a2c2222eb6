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

// The box's queue "<id>-main" and a peripheral's "<id>-<vid>-<pid>".
std::string BoxQueue(const std::string& id);
std::string PeripheralQueue(const std::string& id, const std::string& vendorId,
                            const std::string& productId);

// "set (N characters)" or "(none)": never any part of the secret.
std::string MaskSecret(const std::string& secret);

// One line in words for where the enrolment stands.
std::string EnrolmentStage(const BoxState& state);

// The status report: the working directory's files, the state with the
// token and the broker password masked, and the queue names.
std::string StatusReport(const std::filesystem::path& dir, const BoxState& state);

}  // namespace ctl
