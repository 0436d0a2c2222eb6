#include "usb_report.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "agent/usb_scan.h"
#include "common/process.h"

namespace ctl {

common::Result<std::vector<UsbDevice>> ListUsbDevices(const BoxState* state) {
  auto run = common::RunProcess({"lsusb"}, common::ChildOutput::kCapture, std::chrono::seconds(10));
  if (!run) return common::Fail(fmt::format("cannot run lsusb: {} (install usbutils)", run.error().text));
  if (run->exit_status != 0)
    return common::Fail(fmt::format("lsusb failed with status {}", run->exit_status));

  // The agent's own reading of the listing, line by line, so that the
  // description of each device stays beside its ids.
  std::vector<UsbDevice> devices;
  std::istringstream lines(run->output);
  std::string line;
  while (std::getline(lines, line)) {
    for (const auto& [vid, pid] : agent::parseUsbListing(line + "\n")) {
      UsbDevice d;
      d.vendorId = vid;
      d.productId = pid;
      std::size_t at = line.find("ID " + vid + ":" + pid);
      if (at != std::string::npos) {
        d.description = line.substr(at + 3 + vid.size() + 1 + pid.size());
        d.description.erase(0, d.description.find_first_not_of(' '));
      }
      d.allowed = agent::isAllowedPeripheral(agent::createPeripheral(0, vid, pid));
      if (state != nullptr) {
        const auto& regs = state->peripherals;
        d.registered = std::find(regs.begin(), regs.end(), vid + pid) != regs.end();
      }
      devices.push_back(std::move(d));
    }
  }
  return devices;
}

std::string UsbReport(const std::vector<UsbDevice>& devices, bool allowListPresent) {
  std::string out;
  if (devices.empty()) out += "no USB devices found\n";
  for (const auto& d : devices) {
    out += fmt::format("{}:{}  {:<11} {:<14} {}\n", d.vendorId, d.productId,
                       d.allowed ? "allowed" : "NOT allowed",
                       d.registered ? "registered" : "not registered", d.description);
  }
  if (!allowListPresent)
    out += "no allowed_peripherals.txt here: the agent admits every device, root hubs included\n";
  return out;
}

}  // namespace ctl
