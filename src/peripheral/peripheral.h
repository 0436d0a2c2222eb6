// One USB peripheral of the box: a receipt printer reached through the print
// spooler, or a cash drawer reached over USB HID.
//
// Discovery (the USB scan and the hot-plug handler) creates a record,
// classifies it once with SetDeviceLP or SetDeviceHID, registers it and hands
// its Action to the queue responder. From then on the serving task owns the
// record and nothing changes it; other tasks work on copies.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "apispec/records.h"
#include "common/error.h"
#include "tillnex/config.h"

namespace apispec {
class Client;
}
namespace rabbitmq {
class Connection;
}

namespace peripheral {

// Kind words (TypeIndicator).
inline constexpr const char* kReceiptPrinter = "receipt_printer";
inline constexpr const char* kCashDrawer = "cash_drawer";
inline constexpr const char* kBarcodePrinter = "barcode_printer";
inline constexpr const char* kRegularPrinter = "regular_printer";

// A copy of one entry of hidapi's enumeration, texts converted to UTF-8.
// Texts the device does not provide are empty.
struct HidDeviceInfo {
  std::string Path;  // hidapi's own path, only ever handed back to hidapi
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t ReleaseNumber = 0;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string Product;
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  int InterfaceNumber = 0;

  bool operator==(const HidDeviceInfo&) const = default;
};

struct Peripheral {
  HidDeviceInfo Device;               // set by SetDeviceHID; informational
  common::TillnexId TillnexId = 0;    // the box's id, from the configuration
  std::string VendorId;               // hex digits as discovery delivered them
  std::string ProductId;
  std::string TypeIndicator;          // kind word
  std::string Name;
  std::string Destination;            // never set or read
  std::string DevName;                // kernel device name from a hot-plug event
  bool CanPrint = false;
  bool IsCashDrawer = false;

  // --- Kind and identity ---
  void SetDeviceLP();
  // Finds the HID interface and makes the record a cash drawer; "device not
  // found" (or the id parse error) leaves the record unchanged.
  common::Status SetDeviceHID();
  common::Result<HidDeviceInfo> HIDInfo() const;
  bool IsHID() const;
  // `lsusb -d vid:pid` ran, exited 0 and printed something.
  bool IsConnected() const;
  std::string GetVidPid() const;  // "%s:%s"
  std::string GetQueue() const;   // "%d-%s-%s"
  bool IsRegistered(const tillnex::Config& snapshot) const;
  // Rewrites "tillnex.conf" with this peripheral's entry appended; the caller
  // holds the agent's lock across the snapshot, this call and the reload.
  common::Status AddPeripheralToConfig(const tillnex::Config& snapshot) const;

  // --- Receipt printer: one spooler job per call ---
  common::Reply Print(std::string_view payload) const;
  void InitPrint() const;
  void Feed(int lines) const;
  void SetFontSize(int size) const;
  void CutPaper() const;
  void Println(std::string_view payload) const;
  void PrintActivationCode(std::string_view code) const;

  // --- Cash drawer over HID: the device is opened and closed per request ---
  common::Reply CashDrawerOpen(std::string_view request) const;
  common::Reply CashDrawerStatus(std::string_view request) const;

  // --- Queue ---
  // The handler of this peripheral's queue.
  common::Reply Action(std::string_view request) const;
  bool IsConnectedToMessageQueue(rabbitmq::Connection& conn) const;

  // --- Back-end ---
  // Registers the peripheral with the back-end (bearer token from snapshot).
  common::Result<apispec::TillnexPeripheralResponse> RegisterDevice(
      const tillnex::Config& snapshot) const;
};

// The one process-wide lock that serialises HID enumeration and opening.
std::mutex& HidLock();

// Parses a USB id: one or more hex digits of either case, no sign, prefix or
// separator, value at most FFFF.
common::Result<std::uint16_t> ParseUsbId(std::string_view text);

}  // namespace peripheral
