#include "agent/usb_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "agent/agent_state.h"
#include "agent/enrolment_sequence.h"
#include "agent/print_settings.h"
#include "common/log.h"
#include "common/process.h"
#include "rabbitmq/connection.h"

namespace agent {
namespace {

// Fixed text: holds no outside data.
constexpr const char* kListingPipeline =
    "lsusb | sed -e 's/.*ID \\([a-f0-9]\\+:[a-f0-9]\\+\\).*/\\1/g'";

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

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

// Records a newly registered peripheral: rewrite and reload in one hold.
void recordPeripheral(const peripheral::Peripheral& p) {
  SharedState& s = State();
  common::MutexLock lock(s.mu);
  const tillnex::Config current = s.config;
  (void)p.AddPeripheralToConfig(current);  // WriteConfig logged what it met
  loadEnvConfigLocked(s);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseUsbListing(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (const std::string& line : Split(output, '\n')) {
    std::vector<std::string> ids = Split(line, ':');
    if (ids.size() == 2) devices.emplace_back(ids[0], ids[1]);
  }
  return devices;
}

std::string parseProductName(const std::string& verboseOutput) {
  std::vector<std::string> names;
  for (const std::string& line : Split(verboseOutput, '\n')) {
    if (line.find("iProduct") == std::string::npos) continue;
    // Cut after the last place where a decimal digit is followed by a blank.
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] >= '0' && line[i] <= '9' && line[i + 1] == ' ') cut = i + 2;
    }
    names.push_back(cut == std::string::npos ? line : line.substr(cut));
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += names[i];
  }
  return Trim(joined);
}

std::vector<peripheral::Peripheral> listUSBDevices(const tillnex::Config& snapshot) {
  std::vector<peripheral::Peripheral> devices;
  auto listing = common::RunProcess({"bash", "-c", kListingPipeline});
  if (!listing || listing->exit_status != 0) return devices;
  for (const auto& [vendor, product] : parseUsbListing(listing->output)) {
    peripheral::Peripheral p = createPeripheral(snapshot.TillnexId, vendor, product);
    auto verbose = common::RunProcess({"lsusb", "-v", "-d", vendor + ":" + product});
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
  std::optional<std::string> text = readWholeFile(kAllowListFile);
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
  for (peripheral::Peripheral& p : listUSBDevices(configSnapshot())) {
    if (!isAllowedPeripheral(p)) continue;
    if (p.IsHID()) {
      (void)p.SetDeviceHID();  // a drawer that vanished stays unclassified
    } else {
      p.SetDeviceLP();
    }
    const tillnex::Config snapshot = configSnapshot();
    if (p.IsRegistered(snapshot) || snapshot.Token.empty()) continue;
    if (!p.RegisterDevice(configSnapshot())) continue;  // tried again next check
    recordPeripheral(p);
  }
}

void addRegisteredPeripherals() {
  const tillnex::Config snapshot = configSnapshot();
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (!conn) return;
  for (const std::string& entry : snapshot.Peripherals) {
    if (entry.size() < 8) {
      logging::Printf("skipping registered peripheral \"{}\": an entry needs a 4-digit vendor id and a 4-digit product id",
                      entry);
      continue;
    }
    peripheral::Peripheral p =
        createPeripheral(snapshot.TillnexId, entry.substr(0, 4), entry.substr(4, 4));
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
  if (!isOnline()) return;
  const tillnex::Config snapshot = configSnapshot();
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (snapshot.Identifier.empty() || snapshot.ConnectionString.empty() || !conn) return;

  if (!isRegistered(p, snapshot)) {
    auto registered = p.RegisterDevice(snapshot);
    if (!registered) {
      logging::Print(registered.error().text);
      return;
    }
    recordPeripheral(p);
  }
  const std::string queue = p.GetQueue();
  peripheral::Peripheral served = p;
  served.Printing = printSettings(snapshot);
  std::thread([conn, queue, served] {
    conn->Serve(queue, [served](const rabbitmq::Request& request) { return served.Action(request); });
  }).detach();
}

}  // namespace agent
