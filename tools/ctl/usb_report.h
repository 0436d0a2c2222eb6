// The USB devices as the agent's scan sees them, with the allow-list's verdict.
#pragma once

#include <string>
#include <vector>

#include "box_files.h"
#include "common/error.h"

namespace ctl {

struct UsbDevice {
  std::string vendorId;
  std::string productId;
  std::string description;  // the rest of the listing line (vendor and product names)
  bool allowed = false;     // admitted by "allowed_peripherals.txt" (or no file)
  bool registered = false;  // in the box's registered peripherals
};

// Runs `lsusb` (bounded: 10 s) and keeps the devices the agent would find,
// judged by the allow-list of the CURRENT working directory, exactly as the
// agent judges them. `registered` needs the state; without it all are false.
common::Result<std::vector<UsbDevice>> ListUsbDevices(const BoxState* state);

// A table of the devices, one a line, and a closing hint.
std::string UsbReport(const std::vector<UsbDevice>& devices, bool allowListPresent);

}  // namespace ctl
