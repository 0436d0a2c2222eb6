// Peripherals over a shop's day, end to end: the real agent against the
// back-end simulator, the real broker and a scripted USB bus. Printers are
// replugged, found by the scan and by hot-plug at the same moment, plugged in
// without being on the allow-list, and left printing through an outage and
// after they were unplugged. What reaches paper is taken from real CUPS raw
// queues ("<vendor id>-<product id>") whose device writes to a file.
//
// The ids are the test's own (vendor fe71..fe74, the product from the
// process id), so that CUPS and broker queues of parallel runs never collide.
// Hot-plug messages reach every agent on the machine, though, and another
// agent may take a printer of ours for its own and print its activation code
// on it: what is printed is judged by the texts of this test's agent.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentBox;
using e2e::BackendSim;
using e2e::CupsPrinter;
using e2e::DeviceEvent;
using testing_support::AmqpRequester;
using testing_support::WaitFor;

constexpr const char* kPolling = "no connection string found, continuing polling";
constexpr const char* kOffline = "No internet connection";

std::string ProductId(int offset = 0) {
  return fmt::format("{:04x}", (static_cast<unsigned>(::getpid()) + static_cast<unsigned>(offset)) & 0xffff);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The simulator's record of the peripheral with that identifier (null when
// there is none). Other agents on the machine register devices of their own.
nlohmann::json Registered(BackendSim& sim, const std::string& identifier) {
  for (const auto& p : sim.Peripherals()) {
    if (p["identifier"] == identifier) return p;
  }
  return nullptr;
}

std::string NotAdmitted(const std::string& vidPid) {
  return "Hot-plugged device " + vidPid + " is not in allowed_peripherals.txt; ignored";
}

// Starts a blank box, attaches it and waits until it serves its own queue.
// Returns the box's id.
std::string EnrolAndConnect(BackendSim& sim, AgentBox& box) {
  box.Start();
  EXPECT_TRUE(box.WaitForLog(kPolling, 30s)) << box.Log();
  EXPECT_TRUE(sim.Attach(box.Config()["TILLNEX_ACTIVATION_CODE"]));
  const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
  EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 30s)) << box.Log();
  return id;
}

// The agent's thread count when no check is under way: the least of looks
// over a little more than one check period (a check runs for moments every
// five seconds).
int SteadyThreads(const AgentBox& box) {
  int least = box.Threads();
  for (int i = 0; i < 55; ++i) {
    std::this_thread::sleep_for(100ms);
    least = std::min(least, box.Threads());
  }
  return least;
}

// The names of the agent's threads, for a failure message.
std::string ThreadNames(const AgentBox& box) {
  std::string names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(box.pid()) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    names += testing_support::ReadFile(it->path() / "comm");
  }
  return names;
}

// A served printer plugged in again and again: nothing new is started (no
// service, reply task, channel or consumer per replug), and it still prints.
TEST(ShopDay, ReplugsOfAServedPrinterStartNothing) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string vid = "fe71", pid = ProductId();
  CupsPrinter printer(vid, pid);
  ASSERT_TRUE(printer.ok()) << "CUPS must be running (scripts/test-services.sh start)";
  box.SetUsbBus({{vid + ":" + pid, "POS 80 Printer"}});
  box.SetAllowList(vid + ":" + pid + "\n");
  const std::string id = EnrolAndConnect(sim, box);
  const std::string queue = id + "-" + vid + "-" + pid;
  ASSERT_TRUE(box.WaitForLog("Open queue: " + queue, 30s)) << box.Log();

  // The scan registered it under the device's whole product string.
  const auto registered = Registered(sim, queue);
  ASSERT_FALSE(registered.is_null()) << sim.Peripherals().dump();
  EXPECT_EQ(registered["name"], "POS 80 Printer");

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  auto consumers = requester.Inspect(queue);
  ASSERT_TRUE(consumers) << consumers.error().text;
  EXPECT_EQ(consumers->consumers, 1u);
  const int threads = SteadyThreads(box);

  constexpr int kReplugs = 20;
  for (int i = 0; i < kReplugs; ++i) {
    e2e::SendUevent(DeviceEvent("remove", "LP", vid, pid));
    e2e::SendUevent(DeviceEvent("add", "LP", vid, pid));
  }
  // The handler takes events in order: once this one is handled, so are the
  // replugs.
  e2e::SendUevent(DeviceEvent("add", "LP", vid, "ffff"));
  EXPECT_TRUE(box.WaitForLog(NotAdmitted(vid + ":ffff"), 60s)) << box.Log();

  EXPECT_EQ(box.CountInLog("Open queue: " + queue), 1) << "a replug started another service";
  EXPECT_EQ(SteadyThreads(box), threads) << "threads before the replugs: " << threads << "\nnow:\n"
                                         << ThreadNames(box);
  consumers = requester.Inspect(queue);
  ASSERT_TRUE(consumers) << consumers.error().text;
  EXPECT_EQ(consumers->consumers, 1u);
  auto reply = requester.Request(queue, "after the replugs\n", "replugged", 15s);
  ASSERT_TRUE(reply.has_value()) << box.Log();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(printer.Output(), "after the replugs\n");
  EXPECT_EQ(Registered(sim, queue)["registrations"], 1);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// The scan and the hot-plug handler find the same new device at the same
// moment: it is registered once and recorded once. A list that already holds
// an entry twice serves it once.
TEST(ShopDay, ScanAndHotplugOfANewDeviceRegisterItOnce) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string vid = "fe72", pid = ProductId();
  const std::string ids = vid + ":" + pid;
  box.SetAllowList(ids + "\n");
  const std::string id = EnrolAndConnect(sim, box);

  // Registrations take a while, so that the scan's is still under way when
  // the hot-plug event arrives.
  ASSERT_TRUE(sim.SetRegistrationDelay(3s));
  box.SetUsbBus({{ids, "Receipt Printer"}});
  // The scan's name query comes right before its registration.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto calls = box.LsusbCalls();
        return std::find(calls.begin(), calls.end(), "-v -d " + ids) != calls.end();
      },
      30s))
      << box.Log();
  e2e::SendUevent(DeviceEvent("add", "LP", vid, pid));

  const std::string queue = id + "-" + vid + "-" + pid;
  ASSERT_TRUE(box.WaitForLog("Open queue: " + queue, 30s)) << box.Log();
  // Two more scans: whatever registration was under way has ended.
  const auto listings = [&] {
    const auto calls = box.LsusbCalls();
    return std::count(calls.begin(), calls.end(), std::string());
  };
  const auto seen = listings();
  ASSERT_TRUE(WaitFor([&] { return listings() >= seen + 2; }, 30s)) << box.Log();

  const auto registered = Registered(sim, queue);
  ASSERT_FALSE(registered.is_null()) << sim.Peripherals().dump();
  EXPECT_EQ(registered["registrations"], 1) << "registered twice at the back-end";
  EXPECT_EQ(box.Config()["TILLNEX_PERIPHERALS"], vid + pid) << "recorded twice";
  EXPECT_EQ(box.CountInLog("Open queue: " + queue), 1);

  // A list that an earlier version wrote with the entry twice: served once.
  ASSERT_EQ(box.Stop(SIGTERM), 0);
  const auto file = box.dir() / "tillnex.conf";
  std::string conf = testing_support::ReadFile(file);
  const std::size_t at = conf.find("TILLNEX_PERIPHERALS=");
  ASSERT_NE(at, std::string::npos) << conf;
  conf.replace(at, conf.find('\n', at) - at, "TILLNEX_PERIPHERALS=" + vid + pid + "," + vid + pid);
  testing_support::WriteFile(file, conf);
  const int servedBefore = box.CountInLog("Open queue: " + queue);
  box.Start();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + queue, 30s, servedBefore + 1)) << box.Log();
  const auto restarted = listings();
  ASSERT_TRUE(WaitFor([&] { return listings() >= restarted + 2; }, 30s)) << box.Log();
  EXPECT_EQ(box.CountInLog("Open queue: " + queue), servedBefore + 1)
      << "a repeated entry was served twice";
  EXPECT_EQ(Registered(sim, queue)["registrations"], 1);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// Hot-plugged devices that the allow-list does not admit: a printer does not
// become the one the activation code is printed on, and no device is
// registered or served.
TEST(ShopDay, HotpluggedDevicesOutsideTheAllowListAreIgnored) {
  const std::string vid = "fe73";
  const std::string strangerPid = ProductId(0), ourPid = ProductId(1), otherPid = ProductId(2),
                    drawerPid = ProductId(3);
  CupsPrinter stranger(vid, strangerPid), ours(vid, ourPid);
  ASSERT_TRUE(stranger.ok() && ours.ok()) << "CUPS must be running (scripts/test-services.sh start)";
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  box.SetAllowList(vid + ":" + ourPid + "\n" + vid + ":" + otherPid + "\n");
  box.Start();
  ASSERT_TRUE(box.WaitForLog(kPolling, 30s)) << box.Log();
  const std::string code = box.Config()["TILLNEX_ACTIVATION_CODE"];

  e2e::SendUevent(DeviceEvent("add", "LP", vid, strangerPid));
  EXPECT_TRUE(box.WaitForLog(NotAdmitted(vid + ":" + strangerPid), 20s)) << box.Log();
  const int polls = box.CountInLog(kPolling);
  ASSERT_TRUE(box.WaitForLog(kPolling, 20s, polls + 2)) << box.Log();
  EXPECT_EQ(Count(stranger.SettledOutput(), code), 0)
      << "the activation code went to a printer not on the list";

  // An admitted printer gets it.
  e2e::SendUevent(DeviceEvent("add", "LP", vid, ourPid));
  EXPECT_TRUE(WaitFor([&] { return ours.Output().find(code) != std::string::npos; }, 30s))
      << box.Log();

  // Connected: a drawer outside the list is neither registered nor served;
  // an admitted device plugged in after it is (and shows it was handled).
  ASSERT_TRUE(sim.Attach(code));
  const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 30s)) << box.Log();
  e2e::SendUevent(DeviceEvent("add", "HID", vid, drawerPid, "Cash Drawer"));
  e2e::SendUevent(DeviceEvent("add", "LP", vid, otherPid));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-" + vid + "-" + otherPid, 30s)) << box.Log();
  EXPECT_EQ(box.CountInLog("Open queue: " + id + "-" + vid + "-" + drawerPid), 0);
  EXPECT_EQ(box.CountInLog(NotAdmitted(vid + ":" + drawerPid)), 1);
  EXPECT_FALSE(Registered(sim, id + "-" + vid + "-" + otherPid).is_null());
  EXPECT_TRUE(Registered(sim, id + "-" + vid + "-" + drawerPid).is_null()) << sim.Peripherals().dump();
  EXPECT_EQ(box.Config()["TILLNEX_PERIPHERALS"], vid + otherPid);
  EXPECT_EQ(Count(stranger.SettledOutput(), code), 0);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// An outage is logged at every check but printed once; a printer that was
// unplugged is not printed on, and one plugged in again gets the notice of
// the outage under way. TILLNEX_TEST_OUTAGE_SECONDS sets the first outage's
// length (default 30).
TEST(ShopDay, OutageCostsOneReceiptAndARemovedPrinterIsNotPrintedOn) {
  const char* configured = std::getenv("TILLNEX_TEST_OUTAGE_SECONDS");
  const int outageSeconds = configured != nullptr ? std::max(10, std::atoi(configured)) : 30;
  const std::string vid = "fe74", pid = ProductId();
  CupsPrinter printer(vid, pid);
  ASSERT_TRUE(printer.ok()) << "CUPS must be running (scripts/test-services.sh start)";
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  box.SetAllowList(vid + ":" + pid + "\n");
  const std::string id = EnrolAndConnect(sim, box);
  e2e::SendUevent(DeviceEvent("add", "LP", vid, pid));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-" + vid + "-" + pid, 30s)) << box.Log();
  // Each notice is the text and a line feed, as two jobs.
  const std::string notice = std::string(kOffline) + "\x1b\x64\x01";
  auto notices = [&] { return Count(printer.SettledOutput(), notice); };
  ASSERT_EQ(notices(), 0);
  auto waitForOfflineChecks = [&](int checks) {
    const int seen = box.CountInLog(kOffline);
    return box.WaitForLog(kOffline, std::chrono::seconds(10 * checks + 20), seen + checks);
  };

  // The first outage: one notice, whatever its length.
  sim.Stop();
  ASSERT_TRUE(waitForOfflineChecks(outageSeconds / 5)) << box.Log();
  EXPECT_EQ(notices(), 1) << "one notice per outage, not one per check";

  sim.Start();
  ASSERT_TRUE(box.WaitForLog("Internet connection restored", 30s)) << box.Log();

  // Unplugged, then a second outage: nothing goes to the printer that is gone.
  e2e::SendUevent(DeviceEvent("remove", "LP", vid, pid));
  sim.Stop();
  ASSERT_TRUE(waitForOfflineChecks(2)) << box.Log();
  EXPECT_EQ(notices(), 1) << "printed on a printer that was unplugged";

  // Plugged in again during the outage: it gets this outage's notice, once.
  e2e::SendUevent(DeviceEvent("add", "LP", vid, pid));
  ASSERT_TRUE(waitForOfflineChecks(3)) << box.Log();
  EXPECT_EQ(notices(), 2);
  EXPECT_TRUE(box.running());
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

}  // namespace
