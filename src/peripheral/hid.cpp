// HID lookup of a peripheral: the id parser, hidapi's enumeration and the
// process-wide HID lock.
#include <hidapi/hidapi.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "common/utf8.h"
#include "peripheral/hid_device.h"
#include "peripheral/peripheral.h"

namespace peripheral {
namespace {

HidDeviceInfo copyInfo(const hid_device_info& d) {
  HidDeviceInfo info;
  info.Path = d.path != nullptr ? d.path : "";
  info.VendorId = d.vendor_id;
  info.ProductId = d.product_id;
  info.ReleaseNumber = d.release_number;
  info.SerialNumber = wideToUtf8(d.serial_number);
  info.Manufacturer = wideToUtf8(d.manufacturer_string);
  info.Product = wideToUtf8(d.product_string);
  info.UsagePage = d.usage_page;
  info.Usage = d.usage;
  info.InterfaceNumber = d.interface_number;
  return info;
}

struct EnumerationFree {
  void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};

// The ids of a record as numbers: vendor first, and the product only when
// the vendor parsed.
common::Result<std::pair<std::uint16_t, std::uint16_t>> parseIds(const Peripheral& p) {
  auto vendor = ParseUsbId(p.VendorId);
  if (!vendor) return std::unexpected(vendor.error());
  auto product = ParseUsbId(p.ProductId);
  if (!product) return std::unexpected(product.error());
  return std::pair{*vendor, *product};
}

}  // namespace

common::Status initHid() {
  // hid_init does its work once and then only reports success.
  if (hid_init() != 0) return common::Fail("unable to initialise the HID library");
  return {};
}

std::mutex& HidLock() {
  static std::mutex mu;
  return mu;
}

common::Result<std::uint16_t> ParseUsbId(std::string_view text) {
  if (text.empty()) return common::Fail("invalid USB id \"\": no hexadecimal digits");
  unsigned value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return common::Fail(fmt::format("invalid USB id \"{}\": not a hexadecimal number", text));
    }
    value = value * 16 + digit;
    if (value > 0xFFFF) {
      return common::Fail(fmt::format("invalid USB id \"{}\": value above FFFF", text));
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::string wideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* w = text; *w != L'\0'; ++w) {
    auto cp = static_cast<std::uint32_t>(*w);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    common::AppendUtf8(out, cp);
  }
  return out;
}

common::Result<std::optional<HidDeviceInfo>> firstHidInterface(std::uint16_t vendorId,
                                                               std::uint16_t productId) {
  std::lock_guard lock(HidLock());
  if (auto ok = initHid(); !ok) return std::unexpected(ok.error());
  std::unique_ptr<hid_device_info, EnumerationFree> list(hid_enumerate(vendorId, productId));
  if (!list) return std::optional<HidDeviceInfo>{};
  return std::optional<HidDeviceInfo>{copyInfo(*list)};
}

common::Status Peripheral::SetDeviceHID() {
  auto ids = parseIds(*this);
  if (!ids) return std::unexpected(ids.error());
  auto found = firstHidInterface(ids->first, ids->second);
  if (!found) return std::unexpected(found.error());
  if (!*found) return common::Fail("device not found");
  Device = std::move(**found);
  Name = Device.Product;
  TypeIndicator = kCashDrawer;
  CanPrint = false;
  IsCashDrawer = true;
  return {};
}

common::Result<HidDeviceInfo> Peripheral::HIDInfo() const {
  auto ids = parseIds(*this);
  if (!ids) return std::unexpected(ids.error());
  auto found = firstHidInterface(ids->first, ids->second);
  if (!found) return std::unexpected(found.error());
  if (!*found) return common::Fail(fmt::format("can't find hid. vendor id: {}", VendorId));
  return std::move(**found);
}

bool Peripheral::IsHID() const {
  auto info = HIDInfo();
  return info && info->VendorId != 0 && info->ProductId != 0;
}

}  // namespace peripheral
