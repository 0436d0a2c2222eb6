// The USB scan at the head of every state check, the allow-list, and the
// registration and serving of peripherals.
//
// A found device is admitted when "allowed_peripherals.txt" (read afresh for
// every test) contains "<vendor id>:<product id>" anywhere; an unreadable file
// admits everything. The test holds for the scan, for registered entries and
// for hot-plugged devices alike. Registration with the back-end needs a token (scan) or
// an enrolled, connected box (registeredPeripheral, also used by the hot-plug
// handler).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "peripheral/peripheral.h"
#include "tillnex/config.h"

namespace agent {

inline constexpr const char* kAllowListFile = "allowed_peripherals.txt";

// How long one run of lsusb may take: it reads sysfs and answers at once, so
// one that takes longer is stuck and is killed.
inline constexpr std::chrono::milliseconds kLsusbBound{10000};

// Runs `lsusb` (no shell) and, per listed device, the product-name query
// `lsusb -v -d vid:pid`, each bounded by `bound`. Devices in listing order;
// an empty list when the listing cannot run, fails or runs out of time; an
// empty Name when the name query cannot run or runs out of time. A run killed
// at the bound is logged.
std::vector<peripheral::Peripheral> listUSBDevices(const tillnex::Config& snapshot,
                                                   std::chrono::milliseconds bound = kLsusbBound);

// The (vendor id, product id) pairs of lsusb's listing, in order. The ids are
// taken only from their fixed place in a line, "Bus 001 Device 002: ID
// 0416:5011" (four lower-case hex digits each), followed by the end of the
// line or a blank and the device's name, which is never read: a device named
// "Gadget ID 0416:5011" keeps its own ids. Other lines are skipped.
std::vector<std::pair<std::string, std::string>> parseUsbListing(const std::string& output);

// The product name from `lsusb -v -d` output: of every line whose first word
// is "iProduct", the whole rest after the string index and one blank (the
// device's product string, "POS 80 Printer"), trimmed; several such lines
// (devices with the same ids) joined by line feeds; a line without a string
// adds nothing.
std::string parseProductName(const std::string& verboseOutput);

peripheral::Peripheral createPeripheral(common::TillnexId tillnexId, const std::string& vendorId,
                                        const std::string& productId);
bool isAllowedPeripheral(const peripheral::Peripheral& p);
bool isRegistered(const peripheral::Peripheral& p, const tillnex::Config& snapshot);

// The product name a USB scan last read for an admitted device with these
// ids ("" when it read none, or never listed such a device).
std::string scannedProductName(const std::string& vendorId, const std::string& productId);

// The first part of the state check: list, admit, classify and (with a token)
// register new devices, recording each in "tillnex.conf". Starts no service.
void scanUsb();

// Recreates a record for every registered entry (an entry listed twice counts
// once) and serves the queue of each one that this process does not serve
// yet and that is allowed, plugged in and without a consumer on the broker.
void addRegisteredPeripherals();

// Registers the peripheral when needed and starts a task serving its queue,
// unless this process serves that queue already (then it does nothing at
// all). Needs a reachable back-end, an Identifier, a ConnectionString and a
// broker connection. The task keeps its own copy of the record.
//
// Registrations are made one at a time per device, here and in scanUsb: a
// device that the scan and the hot-plug handler find at the same moment is
// registered and recorded once.
void registeredPeripheral(const peripheral::Peripheral& p);

}  // namespace agent
