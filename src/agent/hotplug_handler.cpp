#include "agent/hotplug_handler.h"

#include <variant>

#include "agent/agent_state.h"
#include "agent/usb_scan.h"
#include "common/log.h"

namespace agent {
namespace {

std::string property(const UeventEvent& event, const char* key) {
  auto it = event.env.find(key);
  return it == event.env.end() ? std::string() : it->second;
}

void handleEvent(const UeventEvent& event) {
  const std::string deviceType = property(event, "DEVICETYPE");
  peripheral::Peripheral p = createPeripheral(configSnapshot().TillnexId,
                                              property(event, "VENDORID"),
                                              property(event, "PRODUCTID"));
  p.Name = property(event, "MANUFACTURER") + " - " + property(event, "PRODUCT");
  p.DevName = property(event, "DEVNAME");
  p.TypeIndicator = deviceType;

  if (event.action == "add") {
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
    s.activationCodePrinted = false;
  }
}

}  // namespace

void RunHotplugHandler(HotplugQueue& queue) {
  while (std::optional<HotplugItem> item = queue.Receive()) {
    if (const auto* error = std::get_if<common::Error>(&*item)) {
      logging::Printf("error in netlink.Matcher udev detection: {}", error->text);
      continue;
    }
    handleEvent(std::get<UeventEvent>(*item));
  }
}

}  // namespace agent
