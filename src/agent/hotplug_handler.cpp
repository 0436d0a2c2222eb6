/*
 * Consumes hot-plug items from a queue and keeps lineprint and the registered peripherals in step
 * with USB adds and removals. Each event becomes a Peripheral built from its properties and is
 * checked against the allow-list before it touches shared state. Monitor errors are logged.
 * Lost-event notices set a flag, which recheckLineprintAfterLostEvents later consumes to probe
 * whether lineprint's printer is still present.
 */
#include "agent/hotplug_handler.h"

#include <atomic>
#include <variant>

#include "agent/agent_state.h"
#include "agent/usb_scan.h"
#include "common/log.h"

namespace agent {
namespace {

// Set when the monitor reported lost events; taken by the next scan.
std::atomic<bool> eventsLost{false};

std::string property(const UeventEvent& event, const char* key) {
  // A missing property yields an empty string.
  auto it = event.env.find(key);
  return it == event.env.end() ? std::string() : it->second;
}

// Whether lineprint names the device of a removal event: the same USB ids and,
// when both are known, the same device node (two printers of one model).
bool isLineprint(const peripheral::Peripheral& lineprint, const peripheral::Peripheral& removed) {
  if (!lineprint.CanPrint) return false;
  if (lineprint.VendorId != removed.VendorId || lineprint.ProductId != removed.ProductId) return false;
  // If either DevName is unknown, the USB ids alone decide the match.
  return lineprint.DevName.empty() || removed.DevName.empty() || lineprint.DevName == removed.DevName;
}

void handleEvent(const UeventEvent& event) {
  const std::string deviceType = property(event, "DEVICETYPE");
  peripheral::Peripheral p = createPeripheral(configSnapshot().TillnexId,
                                              property(event, "VENDORID"),
                                              property(event, "PRODUCTID"));
  // The name is built even without properties, giving " - ".
  p.Name = property(event, "MANUFACTURER") + " - " + property(event, "PRODUCT");
  p.DevName = property(event, "DEVNAME");
  p.TypeIndicator = deviceType;

  // Removals of devices outside the allow-list are dropped without a log line.
  if (!isAllowedPeripheral(p)) {
    if (event.action == "add") {
      logging::Printf("Hot-plugged device {} is not in {}; ignored",
                      logging::Excerpt(p.GetVidPid()), kAllowListFile);
    }
    return;
  }

  if (event.action == "add") {
    // lineprint is replaced under the lock before the device is registered.
    if (deviceType == "LP") {
      p.SetDeviceLP();
      SharedState& s = State();
      common::MutexLock lock(s.mu);
      s.lineprint = p;
    }
    if (deviceType == "HID") (void)p.SetDeviceHID();  // not found: stays unclassified
    registeredPeripheral(p);
  } else if (event.action == "remove") {
    SharedState& s = State();
    common::MutexLock lock(s.mu);
    if (isLineprint(s.lineprint, p)) s.lineprint = peripheral::Peripheral{};
    // Any allowed removal resets this flag, even when lineprint was some other printer.
    s.activationCodePrinted = false;
  }
}

}  // namespace

void RunHotplugHandler(HotplugQueue& queue) {
  // Receive returning nullopt ends the loop.
  while (std::optional<HotplugItem> item = queue.Receive()) {
    if (const auto* error = std::get_if<common::Error>(&*item)) {
      logging::Printf("error in netlink.Matcher udev detection: {}", error->text);
      continue;
    }
    if (const auto* lost = std::get_if<UeventsLost>(&*item)) {
      logging::Printf("Hot-plug events were lost ({}); the next USB scan looks for what they announced",
                      lost->text);
      eventsLost.store(true);
      continue;
    }
    // After the two checks, the only remaining alternative is an event.
    handleEvent(std::get<UeventEvent>(*item));
  }
}

void recheckLineprintAfterLostEvents() {
  // exchange clears the flag, so only the first call after a loss does any work.
  if (!eventsLost.exchange(false)) return;
  const peripheral::Peripheral printer = lineprintSnapshot();
  // The device is probed without the lock, so the identity is checked again once the lock is
  // taken.
  if (!printer.CanPrint || printer.IsConnected()) return;
  SharedState& s = State();
  common::MutexLock lock(s.mu);
  // Unless a hot-plug event replaced it meanwhile.
  if (isLineprint(s.lineprint, printer)) {
    s.lineprint = peripheral::Peripheral{};
    s.activationCodePrinted = false;
  }
}

}  // namespace agent
