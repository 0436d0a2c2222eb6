// The box's live status on its own queue, end to end: the real agent, the
// back-end simulator, the real broker, real CUPS queues and (second test) the
// emulated cash drawer on a umockdev bus. The box starts enrolled, with its
// peripherals registered already, so nothing is asked of the back-end but
// whether it answers.
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "emulated_drawer.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentBox;
using e2e::BackendSim;
using e2e::EmulatedDrawer;
using nlohmann::json;
using testing_support::AmqpRequester;
using testing_support::WaitFor;

// Secrets with values found nowhere else, so any trace of them in a reply
// shows. The broker password of the test broker is "guest", as is its user
// name, which the document has no business naming either.
constexpr const char* kIdentifier = "ident-Qz7Kx3-secret";
constexpr const char* kCode = "CODE-Qz7Kx3";
constexpr const char* kToken = "tok-Qz7Kx3-secret";

// A box id of this test process alone, so its queues never meet another
// run's on the shared broker.
std::string BoxId(int offset) { return std::to_string(910000000 + (::getpid() % 10000000) * 2 + offset); }

void WriteEnrolled(const AgentBox& box, const std::string& id, const std::string& peripherals) {
  testing_support::WriteFile(box.dir() / "tillnex.conf",
                             fmt::format("TILLNEX_IDENTIFIER={}\nTILLNEX_ACTIVATION_CODE={}\nTILLNEX_TILLNEX_ID={}\n"
                                         "TILLNEX_CONNECTION_STRING={}\nTILLNEX_PERIPHERALS={}\nTILLNEX_TOKEN={}\n",
                                         kIdentifier, kCode, id, testing_support::AmqpUrl(), peripherals, kToken));
}

struct StatusReply {
  std::string raw;
  json doc;
};

// Asks the box queue for its status; checks the reply's form on the way.
StatusReply AskStatus(AmqpRequester& requester, const std::string& id, const std::string& correlationId) {
  auto reply = requester.Request(id + "-main", "status", correlationId, 30s);
  EXPECT_TRUE(reply.has_value()) << "no reply to " << correlationId;
  if (!reply) return {};
  EXPECT_EQ(reply->correlationId, correlationId);
  EXPECT_EQ(reply->contentType, "application/json");
  json doc = json::parse(reply->body, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << reply->body;
  return {reply->body, doc};
}

// The document's entry for the queue (null when there is none).
json Entry(const json& doc, const std::string& queue) {
  if (!doc.contains("peripherals")) return nullptr;
  for (const json& p : doc["peripherals"]) {
    if (p.value("queue", "") == queue) return p;
  }
  return nullptr;
}

void ExpectBoxFields(const json& doc, const std::string& id) {
  EXPECT_EQ(doc["version"], "v0.2.0");
  EXPECT_EQ(doc["tillnexId"], std::stoll(id));
  EXPECT_TRUE(doc["uptimeSeconds"].is_number_integer() && doc["uptimeSeconds"].get<long long>() >= 0) << doc;
  EXPECT_EQ(doc["enrolment"], "enrolled");
  EXPECT_EQ(doc["backend"]["reachable"], true) << doc;
  ASSERT_TRUE(doc["backend"]["lastCheck"].is_string()) << doc;
  EXPECT_TRUE(std::regex_match(doc["backend"]["lastCheck"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << doc["backend"]["lastCheck"];
  EXPECT_EQ(doc["broker"]["connected"], true);
}

void ExpectNoSecret(const std::string& raw) {
  for (const char* secret : {kIdentifier, kCode, kToken, "guest", "amqp://"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  }
}

// Three receipt printers: one whose CUPS queue is stopped, one idle with a
// job held in its queue, one registered but unplugged and without a queue.
// Then a slow print on the idle one: a status request asked meanwhile is
// answered while the print is still in hand.
TEST(BoxStatus, PrintersAsTheSpoolerSeesThemWithoutASecret) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string stopped = e2e::UsbId("fe75"), idle = e2e::UsbId("fe76"), missing = e2e::UsbId("fe77");
  auto entry = [](const std::string& usbId) { return usbId.substr(0, 4) + usbId.substr(5); };
  auto& stoppedQueue = box.AddPrinter(stopped);
  auto& idleQueue = box.AddPrinter(idle);
  ASSERT_EQ(stoppedQueue.Stop(), "");
  // A job held for ever: the queue stays idle with one job waiting.
  testing_support::TempDir jobDir;
  testing_support::WriteFile(jobDir / "held.txt", "held\n");
  auto held = testing_support::RunTool({"lp", "-d", idleQueue.name(), "-H", "indefinite", (jobDir / "held.txt").string()});
  ASSERT_EQ(held.status, 0) << held.output;

  box.SetUsbBus({{stopped, "Stopped Printer"}, {idle, "Idle Printer"}});
  const std::string id = BoxId(0);
  WriteEnrolled(box, id, entry(stopped) + "," + entry(idle) + "," + entry(missing));
  box.Start();
  auto queueOf = [&](const std::string& usbId) { return id + "-" + e2e::PrintQueueOf(usbId); };
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 30s)) << box.Log();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + queueOf(stopped), 30s)) << box.Log();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + queueOf(idle), 30s)) << box.Log();

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  const StatusReply status = AskStatus(requester, id, "status-1");
  ExpectBoxFields(status.doc, id);
  ExpectNoSecret(status.raw);
  EXPECT_EQ(status.doc["peripherals"].size(), 3u) << status.raw;

  const struct {
    std::string usbId;
    bool served;
    std::string name;  // as the USB scan reads it; none for a device not plugged in
    json printer;
  } cases[] = {
      {stopped, true, "Stopped Printer",
       {{"queue", e2e::PrintQueueOf(stopped)}, {"state", "stopped"}, {"acceptingJobs", true},
        {"reasons", {"paused"}}, {"jobsWaiting", 0}}},
      {idle, true, "Idle Printer",
       {{"queue", e2e::PrintQueueOf(idle)}, {"state", "idle"}, {"acceptingJobs", true},
        {"reasons", json::array()}, {"jobsWaiting", 1}}},
      {missing, false, "",
       {{"queue", e2e::PrintQueueOf(missing)}, {"state", "missing"}, {"acceptingJobs", false},
        {"reasons", json::array()}, {"jobsWaiting", 0}}},
  };
  for (const auto& c : cases) {
    const json p = Entry(status.doc, queueOf(c.usbId));
    ASSERT_FALSE(p.is_null()) << c.usbId << "\n" << status.raw;
    EXPECT_EQ(p["vendorId"], c.usbId.substr(0, 4));
    EXPECT_EQ(p["productId"], c.usbId.substr(5));
    EXPECT_EQ(p["kind"], "receipt_printer");
    EXPECT_EQ(p["name"], c.name);
    EXPECT_EQ(p["served"], c.served) << c.usbId;
    EXPECT_EQ(p["connected"], c.served) << c.usbId;  // only the served ones are plugged in
    EXPECT_EQ(p["requestInHand"], false);
    EXPECT_EQ(p["printer"], c.printer) << c.usbId;
    EXPECT_FALSE(p.contains("drawer"));
  }

  // A print that takes seconds, in hand on the idle printer's queue.
  idleQueue.SetMode("delay 6");
  std::atomic<bool> printAnswered{false};
  std::string printReply;
  std::thread print([&] {
    AmqpRequester printer;
    auto reply = printer.Request(queueOf(idle), "slow receipt\n", "print-1", 30s);
    printReply = reply ? reply->body : "<no reply>";
    printAnswered = true;
  });
  // The spooler holds the new job beside the held one: the request is in hand.
  EXPECT_TRUE(WaitFor([&] { return idleQueue.UnfinishedJobs() >= 2; }, 10s));
  const StatusReply during = AskStatus(requester, id, "status-2");
  EXPECT_FALSE(printAnswered.load()) << "the status waited for the print";
  const json p = Entry(during.doc, queueOf(idle));
  EXPECT_EQ(p["requestInHand"], true) << during.raw;
  EXPECT_EQ(p["printer"]["state"], "processing") << during.raw;
  EXPECT_EQ(p["printer"]["jobsWaiting"], 2) << during.raw;
  print.join();
  EXPECT_EQ(printReply, "OK");

  // Every other text keeps its answer.
  auto version = requester.Request(id + "-main", "version", "version-1", 10s);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->body, "v0.2.0\n");
  auto other = requester.Request(id + "-main", "Status", "other-1", 10s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "unknown action");

  EXPECT_EQ(box.Stop(SIGTERM), 0) << box.Log();
}

const std::filesystem::path kBus = testing_support::SourceDir() / "tests/peripheral/fixtures/bus.umockdev";
constexpr const char* kDrawerNode = "/dev/bus/usb/001/003";

std::map<std::string, std::string> OnTheBus(const EmulatedDrawer& bus) {
  std::map<std::string, std::string> env = bus.Environment();
  // A sanitizer build refuses to start when umockdev's preload comes first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0";
  return env;
}

// The emulated drawer closed, open and silent; then, while a request on the
// drawer's own queue is in hand, the status reports the state last read and
// says so, without opening the device.
TEST(BoxStatus, DrawerOpenClosedSilentAndInHand) {
  BackendSim sim(testing_support::AmqpUrl());
  EmulatedDrawer bus(kBus, kDrawerNode);
  AgentBox box(sim.url());
  box.UseSystemLsusb();
  box.SetAllowList("cash drawer 0416:5011\n");  // the bus's printer stays out
  const std::string id = BoxId(1);
  const std::string drawerQueue = id + "-0416-5011";
  WriteEnrolled(box, id, "04165011");
  box.Start(OnTheBus(bus));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 60s)) << box.Log();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + drawerQueue, 30s)) << box.Log();

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  const struct {
    unsigned char report;
    bool silent;
    std::string state;
  } cases[] = {{0x00, false, "closed"}, {0x80, false, "open"}, {0x00, true, "unknown"}};
  int n = 0;
  for (const auto& c : cases) {
    bus.SetState(c.report);
    bus.SetSilent(c.silent);
    const StatusReply status = AskStatus(requester, id, "status-" + std::to_string(++n));
    ExpectBoxFields(status.doc, id);
    ExpectNoSecret(status.raw);
    ASSERT_EQ(status.doc["peripherals"].size(), 1u) << status.raw;
    const json p = Entry(status.doc, drawerQueue);
    ASSERT_FALSE(p.is_null()) << status.raw;
    EXPECT_EQ(p["vendorId"], "0416");
    EXPECT_EQ(p["productId"], "5011");
    EXPECT_EQ(p["kind"], "cash_drawer");
    EXPECT_EQ(p["name"], "Cash Drawer");
    EXPECT_EQ(p["served"], true);
    EXPECT_EQ(p["connected"], true);
    EXPECT_EQ(p["requestInHand"], false);
    EXPECT_EQ(p["drawer"], json({{"state", c.state}})) << c.state;
    EXPECT_FALSE(p.contains("printer"));
  }
  // The status only reads: it never sent the drawer anything.
  EXPECT_TRUE(bus.Outputs().empty());

  // A status request on the silent drawer's queue holds the device for its
  // bounded read; the box's status meanwhile reports the last state read.
  std::atomic<bool> drawerAnswered{false};
  std::thread ask([&] {
    AmqpRequester drawer;
    (void)drawer.Request(drawerQueue, "status", "drawer-1", 30s);
    drawerAnswered = true;
  });
  EXPECT_TRUE(WaitFor([&] { return bus.Reading(); }, 10s));
  const StatusReply during = AskStatus(requester, id, "status-in-hand");
  const bool drawerStillInHand = !drawerAnswered.load();
  ask.join();
  ASSERT_TRUE(drawerStillInHand) << "the drawer's request ended before the status was asked; cannot judge";
  const json p = Entry(during.doc, drawerQueue);
  EXPECT_EQ(p["requestInHand"], true) << during.raw;
  EXPECT_EQ(p["drawer"]["state"], "open") << during.raw;
  EXPECT_EQ(p["drawer"]["stale"], true) << during.raw;
  ASSERT_TRUE(p["drawer"]["since"].is_string()) << during.raw;
  EXPECT_TRUE(std::regex_match(p["drawer"]["since"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  EXPECT_EQ(box.Stop(SIGTERM), 0) << box.Log();
}

}  // namespace
