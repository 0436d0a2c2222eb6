#include "agent/usb_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "agent/agent_state.h"
#include "agent/box_status.h"
#include "agent/enrolment_sequence.h"
#include "agent/hotplug_handler.h"
#include "agent/print_settings.h"
#include "agent/served_queues.h"
#include "common/file.h"
#include "common/log.h"
#include "common/process.h"
#include "rabbitmq/connection.h"

namespace agent {
namespace {

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The USB ids of one line of lsusb's listing, taken only from their fixed
// place: "Bus 001 Device 002: ID 0416:5011" followed by the end of the line or
// a blank and the device's name. The name is the device's own text and is
// never looked at. Any other line yields nothing.
std::optional<std::pair<std::string, std::string>> listingIds(std::string_view line) {
  auto digits = [&line](std::size_t at, std::size_t n) {
    if (line.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!isDigit(line[i])) return false;
    }
    return true;
  };
  auto hex = [&line](std::size_t at) {
    for (std::size_t i = at; i < at + 4; ++i) {
      if (!isLowerHex(line[i])) return false;
    }
    return true;
  };
  // "Bus " 3 digits " Device " 3 digits ": ID " 4 hex ":" 4 hex
  constexpr std::size_t kBus = 4, kDevice = kBus + 3 + 8, kId = kDevice + 3 + 5, kEnd = kId + 9;
  if (line.size() < kEnd || !line.starts_with("Bus ") || !digits(kBus, 3) ||
      line.substr(kBus + 3, 8) != " Device " || !digits(kDevice, 3) ||
      line.substr(kDevice + 3, 5) != ": ID " || !hex(kId) || line[kId + 4] != ':' ||
      !hex(kId + 5)) {
    return std::nullopt;
  }
  if (line.size() > kEnd && line[kEnd] != ' ') return std::nullopt;
  return std::pair{std::string(line.substr(kId, 4)), std::string(line.substr(kId + 5, 4))};
}

// Records a newly registered peripheral: rewrite and reload in one hold. The
// test for an entry is made again on the fresh copy, so two tasks that
// registered the same device never record it twice.
void recordPeripheral(const peripheral::Peripheral& p) {
  SharedState& s = State();
  common::MutexLock lock(s.mu);
  const tillnex::Config current = s.config;
  if (p.IsRegistered(current)) return;
  (void)p.AddPeripheralToConfig(current);  // WriteConfig logged what it met
  loadEnvConfigLocked(s);
}

// One registration at a time per configuration entry: the scan and the
// hot-plug handler may find the same new device at the same moment, and the
// second must see the first one's result rather than register it again. The
// gate is held across the back-end call, the agent's lock is not.
class RegistrationGate {
 public:
  // Registers and records the peripheral unless the configuration holds its
  // entry already. Returns the registration's error, if any.
  common::Status Register(const peripheral::Peripheral& p) {
    const std::string entry = p.VendorId + p.ProductId;
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return !inFlight_.contains(entry); });
      if (isRegistered(p, configSnapshot())) return {};
      inFlight_.insert(entry);
    }
    auto registered = p.RegisterDevice(configSnapshot());
    if (registered) recordPeripheral(p);
    {
      std::lock_guard lock(mu_);
      inFlight_.erase(entry);
    }
    done_.notify_all();
    if (!registered) return std::unexpected(registered.error());
    return {};
  }

 private:
  std::mutex mu_;  // taken before the agent's lock, never after it
  std::condition_variable done_;
  std::set<std::string> inFlight_;
};

RegistrationGate& Registrations() {
  static RegistrationGate* gate = new RegistrationGate;  // never destroyed: threads use it at exit
  return *gate;
}

// A listing tool killed at its time-out is worth a line (it may stay stuck);
// one that cannot be started, or fails, is not.
void logIfKilled(const common::Result<common::ProcessOutcome>& run) {
  if (!run && run.error().text.find("did not finish") != std::string::npos) {
    logging::Print(run.error().text);
  }
}

// The names the scan read, by "<vid>:<pid>", for the status report.
std::mutex scannedNamesMu;
std::map<std::string, std::string>* scannedNames = new std::map<std::string, std::string>;  // never destroyed

void noteScannedName(const peripheral::Peripheral& p) {
  std::lock_guard lock(scannedNamesMu);
  (*scannedNames)[p.GetVidPid()] = p.Name;
}

}  // namespace

std::string scannedProductName(const std::string& vendorId, const std::string& productId) {
  std::lock_guard lock(scannedNamesMu);
  auto it = scannedNames->find(vendorId + ":" + productId);
  return it == scannedNames->end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> parseUsbListing(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (const std::string& line : Split(output, '\n')) {
    if (auto ids = listingIds(line)) devices.push_back(std::move(*ids));
  }
  return devices;
}

std::string parseProductName(const std::string& verboseOutput) {
  std::vector<std::string> names;
  for (const std::string& line : Split(verboseOutput, '\n')) {
    // "  iProduct   <index> <the device's product string>"
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, 8, "iProduct") != 0) continue;
    at += 8;
    std::size_t index = line.find_first_not_of(" \t", at);
    if (index == at || index == std::string::npos || !isDigit(line[index])) continue;
    std::size_t end = index;
    while (end < line.size() && isDigit(line[end])) ++end;
    if (end == line.size() || line[end] != ' ') continue;  // index without a string
    std::string name = Trim(line.substr(end + 1));
    if (!name.empty()) names.push_back(std::move(name));
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += names[i];
  }
  return joined;
}

std::vector<peripheral::Peripheral> listUSBDevices(const tillnex::Config& snapshot,
                                                   std::chrono::milliseconds bound) {
  std::vector<peripheral::Peripheral> devices;
  auto listing = common::RunProcess({"lsusb"}, common::ChildOutput::kCapture, bound);
  logIfKilled(listing);
  if (!listing || listing->exit_status != 0) return devices;
  for (const auto& [vendor, product] : parseUsbListing(listing->output)) {
    peripheral::Peripheral p = createPeripheral(snapshot.TillnexId, vendor, product);
    auto verbose = common::RunProcess({"lsusb", "-v", "-d", vendor + ":" + product},
                                      common::ChildOutput::kCapture, bound);
    logIfKilled(verbose);
    if (verbose) p.Name = parseProductName(verbose->output);
    devices.push_back(std::move(p));
  }
  return devices;
}

peripheral::Peripheral createPeripheral(common::TillnexId tillnexId, const std::string& vendorId,
                                        const std::string& productId) {
  peripheral::Peripheral p;
  p.TillnexId = tillnexId;
  p.VendorId = vendorId;
  p.ProductId = productId;
  return p;
}

bool isAllowedPeripheral(const peripheral::Peripheral& p) {
  auto text = common::ReadRegularFile(kAllowListFile);
  if (!text) return true;  // missing, no permission, not a file: admit all
  return text->find(p.GetVidPid()) != std::string::npos;
}

bool isRegistered(const peripheral::Peripheral& p, const tillnex::Config& snapshot) {
  const std::string entry = p.VendorId + p.ProductId;
  for (const std::string& e : snapshot.Peripherals) {
    if (e == entry) return true;
  }
  return false;
}

void scanUsb() {
  recheckLineprintAfterLostEvents();
  for (peripheral::Peripheral& p : listUSBDevices(configSnapshot())) {
    if (!isAllowedPeripheral(p)) continue;
    noteScannedName(p);
    if (p.IsHID()) {
      (void)p.SetDeviceHID();  // a drawer that vanished stays unclassified
    } else {
      p.SetDeviceLP();
    }
    const tillnex::Config snapshot = configSnapshot();
    if (p.IsRegistered(snapshot) || snapshot.Token.empty()) continue;
    (void)Registrations().Register(p);  // a failure is tried again next check
  }
}

void addRegisteredPeripherals() {
  const tillnex::Config snapshot = configSnapshot();
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (!conn) return;
  std::set<std::string> seen;  // a list written by an earlier version may repeat an entry
  for (const std::string& entry : snapshot.Peripherals) {
    if (entry.size() < 8) {
      logging::Printf("skipping registered peripheral \"{}\": an entry needs a 4-digit vendor id and a 4-digit product id",
                      logging::Excerpt(entry));
      continue;
    }
    peripheral::Peripheral p =
        createPeripheral(snapshot.TillnexId, entry.substr(0, 4), entry.substr(4, 4));
    if (!seen.insert(p.VendorId + p.ProductId).second) continue;
    if (Served().Contains(p.GetQueue())) continue;  // this process serves it
    if (!isAllowedPeripheral(p)) continue;
    if (p.IsHID()) {
      if (auto found = p.SetDeviceHID(); !found) {
        logging::Print(found.error().text);
        return;  // the remaining entries wait for the next check
      }
    } else {
      p.SetDeviceLP();
    }
    if (p.IsConnected() && !p.IsConnectedToMessageQueue(*conn)) registeredPeripheral(p);
  }
}

void registeredPeripheral(const peripheral::Peripheral& p) {
  const std::string queue = p.GetQueue();
  // A device plugged in again while its queue is served needs nothing.
  if (Served().Contains(queue)) return;
  if (!isOnline()) return;
  const tillnex::Config snapshot = configSnapshot();
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (snapshot.Identifier.empty() || snapshot.ConnectionString.empty() || !conn) return;

  if (!isRegistered(p, snapshot)) {
    if (auto registered = Registrations().Register(p); !registered) {
      logging::Print(logging::Excerpt(registered.error().text));
      return;
    }
  }
  peripheral::Peripheral served = p;
  served.Printing = printSettings(snapshot);
  ServedQueue entry;
  entry.Queue = queue;
  entry.Kind = ServedKind::kPeripheral;
  entry.Device = p;
  // Every request is handled inside the queue's mark, so the status report
  // never touches the device meanwhile.
  (void)startService(conn, std::move(entry),
                     inHandWhileHandled(queue, served.IsCashDrawer, [served](const rabbitmq::Request& request) {
                       return served.Action(request);
                     }));
}

}  // namespace agent
