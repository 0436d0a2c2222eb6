// The USB scan at the head of every state check, the allow-list, and the
// registration and serving of peripherals.
//
// A found device is admitted when "allowed_peripherals.txt" (read afresh for
// every test) contains "<vendor id>:<product id>" anywhere; an unreadable file
// admits everything. Registration with the back-end needs a token (scan) or
// an enrolled, connected box (registeredPeripheral, also used by the hot-plug
// handler).
#pragma once

#include <string>
#include <vector>

#include "peripheral/peripheral.h"
#include "tillnex/config.h"

namespace agent {

inline constexpr const char* kAllowListFile = "allowed_peripherals.txt";

// Runs the fixed listing pipeline and, per device, the product-name query.
// Devices in listing order; an empty list when the listing cannot run.
std::vector<peripheral::Peripheral> listUSBDevices(const tillnex::Config& snapshot);

// Turns the pipeline's output into (vendor id, product id) pairs: every line
// that splits at ":" into exactly two parts, both kept unchanged.
std::vector<std::pair<std::string, std::string>> parseUsbListing(const std::string& output);

// The product name from `lsusb -v -d` output: the "iProduct" lines, each cut
// after its last "<digit><blank>", joined by line feeds and trimmed.
std::string parseProductName(const std::string& verboseOutput);

peripheral::Peripheral createPeripheral(common::TillnexId tillnexId, const std::string& vendorId,
                                        const std::string& productId);
bool isAllowedPeripheral(const peripheral::Peripheral& p);
bool isRegistered(const peripheral::Peripheral& p, const tillnex::Config& snapshot);

// The first part of the state check: list, admit, classify and (with a token)
// register new devices, recording each in "tillnex.conf". Starts no service.
void scanUsb();

// Recreates a record for every registered entry and serves the queue of each
// one that is allowed, plugged in and not served yet.
void addRegisteredPeripherals();

// Registers the peripheral when needed and starts a task serving its queue.
// Needs a reachable back-end, an Identifier, a ConnectionString and a broker
// connection. The task keeps its own copy of the record.
void registeredPeripheral(const peripheral::Peripheral& p);

}  // namespace agent
