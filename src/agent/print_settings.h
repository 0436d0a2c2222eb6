// How the agent's receipt printers print: the confirmation that ".env"
// chooses and the one record of submitted jobs in the working directory.
#pragma once

#include "peripheral/peripheral.h"
#include "tillnex/config.h"

namespace agent {

// The settings for a printer that goes into service now. The record file
// ("print_jobs.log" in the working directory) is opened at the first call and
// shared by every printer for the rest of the process. An unknown
// TILLNEX_PRINT_CONFIRMATION word is logged and the default is used.
peripheral::PrintSettings printSettings(const tillnex::Config& snapshot);

}  // namespace agent
