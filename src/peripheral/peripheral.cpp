// Kind, names and configuration bookkeeping of a peripheral.
#include "peripheral/peripheral.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/process.h"

namespace peripheral {
namespace {

using std::chrono_literals::operator""s;

// lsusb reads sysfs and answers at once; one that takes longer is stuck.
constexpr auto kListingBound = std::chrono::milliseconds(10s);

std::string configEntry(const Peripheral& p) { return fmt::format("{}{}", p.VendorId, p.ProductId); }

}  // namespace

void Peripheral::SetDeviceLP() {
  TypeIndicator = kReceiptPrinter;
  CanPrint = true;
  IsCashDrawer = false;
}

bool Peripheral::IsConnected() const {
  auto run = common::RunProcess({"lsusb", "-d", GetVidPid()}, common::ChildOutput::kCapture,
                                kListingBound);
  return run && run->exit_status == 0 && !run->output.empty();
}

std::string Peripheral::GetVidPid() const { return fmt::format("{}:{}", VendorId, ProductId); }

std::string Peripheral::GetQueue() const {
  return fmt::format("{}-{}-{}", TillnexId, VendorId, ProductId);
}

bool Peripheral::IsRegistered(const tillnex::Config& snapshot) const {
  const std::string entry = configEntry(*this);
  return std::ranges::find(snapshot.Peripherals, entry) != snapshot.Peripherals.end();
}

common::Status Peripheral::AddPeripheralToConfig(const tillnex::Config& snapshot) const {
  std::vector<std::string> peripherals = snapshot.Peripherals;
  peripherals.push_back(configEntry(*this));
  return tillnex::WriteConfig(snapshot.Identifier, snapshot.ActivationCode,
                              std::to_string(snapshot.TillnexId), snapshot.ConnectionString,
                              peripherals, snapshot.Token);
}

}  // namespace peripheral
