// The module's own wrappers around hidapi (libusb backend). Not for other
// modules: they reach the drawer through Peripheral's operations.
//
// hidapi's enumeration and opening are not safe to run from several threads
// at once; both happen here under HidLock(). Writing, reading and closing an
// open device need no lock: each handle belongs to the one operation that
// opened it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "peripheral/peripheral.h"

struct hid_device_;

namespace peripheral {

// Initialises hidapi if that has not happened yet (hid_init is not safe to
// race). Callers hold HidLock().
common::Status initHid();

// Enumerates the HID interfaces matching the two ids (0 matches any) under
// HidLock() and returns a copy of the first one. An empty result (nullopt
// inside the value) means nothing matched; the error means the HID library
// could not be initialised.
common::Result<std::optional<HidDeviceInfo>> firstHidInterface(std::uint16_t vendorId,
                                                               std::uint16_t productId);

// One open HID interface; closed when the object goes away.
class HidDevice {
 public:
  // Opens the interface at hidapi's path, under HidLock(). `what` names the
  // device in error texts.
  static common::Result<HidDevice> Open(const std::string& path, const std::string& what);

  HidDevice(HidDevice&& other) noexcept;
  HidDevice& operator=(HidDevice&&) = delete;
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;
  ~HidDevice();

  // Sends one output report (hidapi's convention: the first byte is the
  // report number). Returns the number of bytes hidapi reports written.
  common::Result<int> Write(const unsigned char* data, std::size_t length);

  // Takes the oldest input report not yet read into buf (truncated to
  // length), waiting at most `bound`. Returns the number of bytes stored: 0
  // for a report of length 0, which leaves buf as it was. No report within
  // the bound is an error.
  common::Result<int> Read(unsigned char* buf, std::size_t length,
                           std::chrono::milliseconds bound);

 private:
  HidDevice(hid_device_* handle, std::string what) : handle_(handle), what_(std::move(what)) {}

  hid_device_* handle_;
  std::string what_;
};

// UTF-8 form of one of hidapi's wide texts; empty for null or for a text that
// holds no valid code point sequence.
std::string wideToUtf8(const wchar_t* text);

}  // namespace peripheral
