/*
 * Builds the box's status report as JSON. The report holds the version, the id, the uptime, the
 * enrolment stage, the last back-end check, the broker link and one entry for each known
 * peripheral. Peripherals come from the served queues and from the registered config entries,
 * merged by queue name. Each queue name has one QueueMark for the life of the process.
 * inHandWhileHandled wraps a queue's handler so that it holds the mark's mutex for each request.
 * The report only try-locks that mutex, so it never waits; for a busy drawer it shows the reading
 * that either side last stored in the mark.
 */
#include "agent/box_status.h"

#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "agent/agent_state.h"
#include "agent/enrolment_sequence.h"
#include "agent/served_queues.h"
#include "agent/usb_scan.h"
#include "peripheral/peripheral.h"
#include "peripheral/spooler.h"
#include "tillnex/box_queue.h"

namespace agent {
namespace {

// Strips trailing newlines and carriage returns, so a value ending in "\r\n" loses both; an empty
// value stays empty.
std::string versionText() {
  std::string v(tillnex::kVersion);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Only Identifier and ConnectionString decide the stage; the token is not consulted.
std::string enrolmentStage(const tillnex::Config& config) {
  if (config.Identifier.empty()) return "blank";
  if (config.ConnectionString.empty()) return "registered";  // waiting for the activation code
  return "enrolled";
}

// One peripheral as the report sees it: the record and whether this process
// serves its queue.
struct Known {
  peripheral::Peripheral device;
  bool served = false;
};

// The served peripherals, then every registered entry that is not served
// (classified as the state check would: a HID device is a drawer, anything
// else a receipt printer), by queue name.
std::map<std::string, Known> knownPeripherals(const tillnex::Config& config) {
  std::map<std::string, Known> known;
  // Served records go in first, so a config entry for the same queue cannot replace them or mark
  // them unserved.
  for (const ServedQueue& q : Served().Snapshot()) {
    if (q.Kind == ServedKind::kPeripheral) known[q.Queue] = Known{q.Device, true};
  }
  std::set<std::string> seen;
  for (const std::string& entry : config.Peripherals) {
    // An entry needs at least 8 characters, and only its first 8 count: "abcd1234" and
    // "abcd1234xyz" are one device, and the second is skipped. Characters 0-3 are the vendor id
    // and 4-7 the product id.
    if (entry.size() < 8 || !seen.insert(entry.substr(0, 8)).second) continue;
    peripheral::Peripheral p = createPeripheral(config.TillnexId, entry.substr(0, 4), entry.substr(4, 4));
    if (known.contains(p.GetQueue())) continue;
    if (p.IsHID()) {
      (void)p.SetDeviceHID();  // gone meanwhile: stays unclassified
    } else {
      p.SetDeviceLP();
    }
    // The queue name is read before p is moved into the map.
    const std::string queue = p.GetQueue();
    known[queue] = Known{std::move(p), false};
  }
  return known;
}

// The spooler queue is named vendor-product. There are three outcomes: the query failed, the queue
// is absent, or its live state.
nlohmann::json printerStatus(const peripheral::Peripheral& p) {
  const std::string queue = p.VendorId + "-" + p.ProductId;
  nlohmann::json printer = {{"queue", queue}};
  auto status = peripheral::spooler::GetQueueStatus(queue);
  // A failed spooler query reports only state and error, without the job fields.
  if (!status) {
    printer["state"] = "unknown";
    printer["error"] = status.error().text;
    return printer;
  }
  // An absent queue still gets every job field with neutral values, so readers always find the
  // same keys.
  if (!status->exists) {
    printer["state"] = "missing";
    printer["acceptingJobs"] = false;
    printer["reasons"] = nlohmann::json::array();
    printer["jobsWaiting"] = 0;
    return printer;
  }
  printer["state"] = status->state;
  printer["acceptingJobs"] = status->acceptingJobs;
  printer["reasons"] = status->reasons;
  printer["jobsWaiting"] = status->jobsWaiting;
  return printer;
}

// The drawer read now, unless a request on its queue is in hand: then the
// last state read, marked stale.
nlohmann::json drawerStatus(const peripheral::Peripheral& p, const std::string& queue, bool connected,
                            bool& inHand) {
  QueueMark& mark = markOf(queue);
  // try_to_lock never blocks. If a handler holds the mark, inHand is true. Otherwise the lock is
  // kept for the device read below, so a request arriving meanwhile waits for that read.
  std::unique_lock lock(mark.inHand, std::try_to_lock);
  inHand = !lock.owns_lock();
  if (inHand) {
    nlohmann::json drawer = {{"state", "unknown"}, {"stale", true}, {"since", nullptr}};
    // Before any reading has been noted, the report shows state unknown and since null.
    if (auto last = mark.LastDrawerState()) {
      drawer["state"] = last->state;
      drawer["since"] = utcText(last->at);
    }
    return drawer;
  }
  // A disconnected drawer is not read, and the stored reading is left as it is.
  if (!connected) return {{"state", "unknown"}};
  const common::Reply read = p.CashDrawerStatus("status");
  // Only "open" or "closed" is stored. Any other reply reports unknown and keeps the previous
  // reading.
  if (read.text == "open" || read.text == "closed") {
    mark.NoteDrawerState(read.text);
    return {{"state", read.text}};
  }
  return {{"state", "unknown"}};
}

nlohmann::json peripheralStatus(const std::string& queue, const Known& k) {
  const peripheral::Peripheral& p = k.device;
  // A drawer is plugged in when its HID interface is there (no child
  // process); anything else when lsusb lists it.
  const bool connected = p.IsCashDrawer ? p.IsHID() : p.IsConnected();
  nlohmann::json entry = {{"vendorId", p.VendorId},
                          {"productId", p.ProductId},
                          {"kind", p.TypeIndicator.empty() ? std::string("unknown") : p.TypeIndicator},
                          {"name", p.Name.empty() ? scannedProductName(p.VendorId, p.ProductId) : p.Name},
                          {"queue", queue},
                          {"served", k.served},
                          {"connected", connected}};
  bool inHand = false;
  if (p.IsCashDrawer) {
    entry["drawer"] = drawerStatus(p, queue, connected, inHand);
  } else {
    {
      // The scoped block releases the mark at once. It only tells whether a request is in hand,
      // because printers are queried through the spooler, not through the device.
      std::unique_lock lock(markOf(queue).inHand, std::try_to_lock);
      inHand = !lock.owns_lock();
    }
    // A device that is neither a drawer nor able to print gets no printer key.
    if (p.CanPrint) entry["printer"] = printerStatus(p);
  }
  entry["requestInHand"] = inHand;
  return entry;
}

}  // namespace

void QueueMark::NoteDrawerState(const std::string& state) {
  common::MutexLock lock(mu_);
  // Replaces any earlier reading and stamps it with wall-clock time, for the "since" field.
  last_ = Reading{state, std::chrono::system_clock::now()};
}

std::optional<QueueMark::Reading> QueueMark::LastDrawerState() const {
  common::MutexLock lock(mu_);
  return last_;
}

QueueMark& markOf(const std::string& queue) {
  static std::mutex mu;
  // Never destroyed: threads use the marks at exit.
  static auto* marks = new std::map<std::string, std::unique_ptr<QueueMark>>;
  // mu guards only the map. operator[] inserts an empty pointer for a new name, which is filled
  // once. Marks are never erased, so the returned reference stays valid.
  std::lock_guard lock(mu);
  std::unique_ptr<QueueMark>& mark = (*marks)[queue];
  if (!mark) mark = std::make_unique<QueueMark>();
  return *mark;
}

rabbitmq::ActionHandler inHandWhileHandled(const std::string& queue, bool drawer,
                                           rabbitmq::ActionHandler handler) {
  // The mark is looked up once, when the handler is built, not on every request.
  QueueMark* mark = &markOf(queue);
  return [mark, drawer, handler = std::move(handler)](const rabbitmq::Request& request) {
    // This blocks, unlike the report. A request waits for any status read of the device that is in
    // progress.
    std::lock_guard lock(mark->inHand);
    // An empty handler yields a default Reply, and the mark is still held and released.
    common::Reply reply = handler ? handler(request) : common::Reply{};
    if (drawer && request.Body == "status" && (reply.text == "open" || reply.text == "closed")) {
      mark->NoteDrawerState(reply.text);
    }
    return reply;
  };
}

std::string utcText(std::chrono::system_clock::time_point t) {
  // to_time_t drops sub-second precision. The 32-byte buffer holds the 20-character text and its
  // terminator.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32] = "";
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

nlohmann::json statusDocument() {
  // One config snapshot serves every field, so the id, stage and peripheral list agree with each
  // other.
  const tillnex::Config config = configSnapshot();
  const auto up = std::chrono::steady_clock::now() - State().started;

  // Before the first check, the back-end shows as unreachable with lastCheck null.
  nlohmann::json backend = {{"reachable", false}, {"lastCheck", nullptr}};
  if (auto check = lastBackendCheck()) {
    backend["reachable"] = check->reachable;
    backend["lastCheck"] = utcText(check->at);
  }
  const std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();

  nlohmann::json peripherals = nlohmann::json::array();
  // The map orders peripherals by queue name.
  for (const auto& [queue, known] : knownPeripherals(config)) {
    peripherals.push_back(peripheralStatus(queue, known));
  }
  return {{"version", versionText()},
          {"tillnexId", config.TillnexId},
          {"uptimeSeconds", std::chrono::duration_cast<std::chrono::seconds>(up).count()},
          {"enrolment", enrolmentStage(config)},
          {"backend", backend},
          {"broker", {{"connected", conn != nullptr && !conn->IsClosed()}}},
          {"peripherals", peripherals}};
}

std::string statusText() {
  // The device's own texts (its name) may hold anything: invalid UTF-8 is
  // replaced rather than refused.
  return statusDocument().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agent
