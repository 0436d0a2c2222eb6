#include "peripheral/hid_device.h"

#include <hidapi/hidapi.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace peripheral {

common::Result<HidDevice> HidDevice::Open(const std::string& path, const std::string& what) {
  hid_device* handle = nullptr;
  {
    std::lock_guard lock(HidLock());
    if (auto ok = initHid(); !ok) return std::unexpected(ok.error());
    handle = hid_open_path(path.c_str());
  }
  if (handle == nullptr) {
    return common::Fail(fmt::format("unable to open HID device {} (path {})", what, path));
  }
  return HidDevice(handle, what);
}

HidDevice::HidDevice(HidDevice&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), what_(std::move(other.what_)) {}

HidDevice::~HidDevice() {
  if (handle_ != nullptr) hid_close(handle_);
}

common::Result<int> HidDevice::Write(const unsigned char* data, std::size_t length) {
  int n = hid_write(handle_, data, length);
  if (n < 0) return common::Fail(fmt::format("unable to send the report to HID device {}", what_));
  return n;
}

common::Result<int> HidDevice::Read(unsigned char* buf, std::size_t length,
                                    std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  int n = hid_read_timeout(handle_, buf, length, static_cast<int>(bound.count()));
  if (n < 0) {
    return common::Fail(fmt::format("unable to read a report from HID device {}", what_));
  }
  // hidapi answers 0 both for a report of length 0 and for a wait that ran
  // out; only the wait tells them apart: a report ends it early.
  if (n == 0 && std::chrono::steady_clock::now() - start >= bound) {
    return common::Fail(fmt::format("no report from HID device {} within {} ms", what_,
                                    bound.count()));
  }
  return n;
}

}  // namespace peripheral
