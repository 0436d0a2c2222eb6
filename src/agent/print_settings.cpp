/*
 * Builds the print settings each printer gets: the one shared job record and the confirmation mode
 * parsed from the configuration snapshot. An unknown word is logged and leaves Confirmation as
 * PrintSettings sets it.
 */
#include "agent/print_settings.h"

#include "common/log.h"
#include "peripheral/job_record.h"

namespace agent {

peripheral::PrintSettings printSettings(const tillnex::Config& snapshot) {
  // A function-local static: Open runs once, on the first call, and every later call reuses
  // whatever it returned.
  static const std::shared_ptr<peripheral::JobRecord> record =
      peripheral::JobRecord::Open(peripheral::JobRecord::kDefaultFile);
  peripheral::PrintSettings settings;
  settings.Jobs = record;
  if (auto confirmation = peripheral::ParsePrintConfirmation(snapshot.PrintConfirmation)) {
    settings.Confirmation = *confirmation;
  } else {
    logging::Printf("TILLNEX_PRINT_CONFIRMATION \"{}\" is neither \"completed\" nor \"accepted\"; using \"completed\"",
                    logging::Excerpt(snapshot.PrintConfirmation));
  }
  return settings;
}

}  // namespace agent
