// The cash drawer over USB HID: each request looks the drawer's interface up,
// opens it, exchanges reports and closes it again.
#include <chrono>

#include "common/log.h"
#include "peripheral/hid_device.h"
#include "peripheral/peripheral.h"

namespace peripheral {
namespace {

using std::chrono_literals::operator""ms;

// How long one status read waits for the drawer's next input report. A
// drawer that stays silent gets "unknown status" instead of holding its
// queue for ever.
constexpr std::chrono::milliseconds kStatusReadBound = 2000ms;

constexpr unsigned char kOpenCommand = 0x01;
constexpr unsigned char kStatusClosed = 0x00;
constexpr unsigned char kStatusOpen = 0x80;

common::Reply failure(common::Error error) { return common::Reply{"", std::move(error), {}}; }

// Looks the drawer up and opens it, logging the failure the way both drawer
// operations do.
common::Result<HidDevice> openDrawer(const Peripheral& p) {
  auto info = p.HIDInfo();
  if (!info) {
    logging::Printf("Finding HID error:  {}", info.error().text);
    return std::unexpected(info.error());
  }
  auto device = HidDevice::Open(info->Path, p.GetVidPid());
  if (!device) {
    logging::Printf("Open error:  {}", device.error().text);
    return std::unexpected(device.error());
  }
  return device;
}

}  // namespace

common::Reply Peripheral::CashDrawerOpen(std::string_view /*request*/) const {
  auto device = openDrawer(*this);
  if (!device) return failure(device.error());

  const unsigned char command[1] = {kOpenCommand};
  auto written = device->Write(command, sizeof command);
  if (written && *written < 1) {
    written = common::Fail("the drawer took none of the open command (0 bytes written)");
  }
  if (!written) {
    logging::Printf("Write failed: {}", written.error().text);
    return failure(written.error());
  }
  logging::Printf("Written {} bytes\n", *written);
  return common::Reply{"OK", std::nullopt, {}};
}

common::Reply Peripheral::CashDrawerStatus(std::string_view /*request*/) const {
  auto device = openDrawer(*this);
  if (!device) return failure(device.error());

  // 01 is neither known state: if no report arrives, the answer is unknown.
  unsigned char status[1] = {0x01};
  // The drawer's first report after opening does not carry the state; only
  // what it leaves in the buffer counts if the second read fails.
  (void)device->Read(status, sizeof status, kStatusReadBound);
  if (auto second = device->Read(status, sizeof status, kStatusReadBound); !second) {
    logging::Printf("Unable to read status:  {}", second.error().text);
  }

  switch (status[0]) {
    case kStatusClosed:
      return common::Reply{"closed", std::nullopt, {}};
    case kStatusOpen:
      return common::Reply{"open", std::nullopt, {}};
    default:
      return failure(common::Error{"unknown status"});
  }
}

}  // namespace peripheral
