// The real agent with the real lsusb and hidapi on an emulated USB bus
// (tests/peripheral/fixtures/bus.umockdev: a receipt printer 0dd4:0200 and a
// cash drawer 0416:5011). The box is already enrolled: the back-end
// simulator knows it and "tillnex.conf" holds what it handed out. The scan
// finds both devices, registers the drawer as a cash drawer and the printer
// as a receipt printer, and serves both queues; a requester opens the drawer
// and asks for its state, and prints a receipt.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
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
using testing_support::AmqpRequester;

const std::filesystem::path kBus =
    testing_support::SourceDir() / "tests/peripheral/fixtures/bus.umockdev";
constexpr const char* kDrawerNode = "/dev/bus/usb/001/003";

// What the back-end handed out to a box that registered, was attached to a
// store and fetched its token.
struct Enrolment {
  std::string identifier;
  std::string activationCode;
  long long id = 0;
  std::string connectionString;
  std::string token;
};

nlohmann::json Post(const BackendSim& sim, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", sim.port());
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  if (!res) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Walks the box's enrolment through the simulator's API, as the agent and
// the shop's operator would.
Enrolment EnrolThroughApi(BackendSim& sim) {
  Enrolment e;
  const nlohmann::json registered = Post(sim, "/tillnexes", nlohmann::json::object());
  if (!registered.is_object()) return e;
  e.identifier = registered.value("deviceIdentifier", "");
  e.activationCode = registered.value("activationCode", "");
  e.id = registered.value("tillnexId", 0LL);
  if (!sim.Attach(e.activationCode)) return e;
  const nlohmann::json token =
      Post(sim, "/tillnexes/" + std::to_string(e.id), {{"deviceIdentifier", e.identifier}});
  if (!token.is_object()) return e;
  e.connectionString = token.value("connectionString", "");
  e.token = token.value("tillnexToken", "");
  return e;
}

void WriteConfig(const AgentBox& box, const Enrolment& e) {
  testing_support::WriteFile(box.dir() / "tillnex.conf",
                             "TILLNEX_IDENTIFIER=" + e.identifier +
                                 "\nTILLNEX_ACTIVATION_CODE=" + e.activationCode +
                                 "\nTILLNEX_TILLNEX_ID=" + std::to_string(e.id) +
                                 "\nTILLNEX_CONNECTION_STRING=" + e.connectionString +
                                 "\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=" + e.token + "\n");
}

// The environment that puts the agent and its children on the emulated bus.
std::map<std::string, std::string> OnTheBus(const EmulatedDrawer& bus) {
  std::map<std::string, std::string> env = bus.Environment();
  // A sanitizer build refuses to start when umockdev's preload comes first;
  // the order does not matter here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0";
  return env;
}

std::set<std::string> Split(const std::string& list) {
  std::set<std::string> entries;
  std::istringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');) entries.insert(entry);
  return entries;
}

std::string Diagnostics(AgentBox& box, const EmulatedDrawer& bus) {
  std::string text = box.Log() + "\ndrawer outputs:";
  for (const std::string& o : bus.Outputs()) text += " [" + o + "]";
  text += "\nstalled control requests:";
  for (const std::string& s : bus.Stalled()) text += " " + s;
  return text;
}

TEST(EndToEndDrawer, EnrolledBoxServesTheEmulatedDrawerAndPrinter) {
  BackendSim sim(testing_support::AmqpUrl());
  const Enrolment enrolment = EnrolThroughApi(sim);
  ASSERT_FALSE(enrolment.token.empty()) << sim.Boxes().dump();
  ASSERT_EQ(enrolment.connectionString, testing_support::AmqpUrl());

  EmulatedDrawer bus(kBus, kDrawerNode);
  AgentBox box(sim.url());
  // The emulated printer's ids are fixed, so is its queue's name: the box
  // holds it (lock file) against other runs on this machine.
  box.AddPrinter("0dd4:0200");
  box.UseSystemLsusb();
  // Not the root hub, which would otherwise count as a printer.
  box.SetAllowList("receipt printer 0dd4:0200\ncash drawer 0416:5011\n");
  WriteConfig(box, enrolment);
  box.Start(OnTheBus(bus));

  const std::string id = std::to_string(enrolment.id);
  const std::string drawerQueue = id + "-0416-5011";
  const std::string printerQueue = id + "-0dd4-0200";
  ASSERT_TRUE(box.WaitForLog("Open queue: " + drawerQueue, 60s)) << Diagnostics(box, bus);
  ASSERT_TRUE(box.WaitForLog("Open queue: " + printerQueue, 30s)) << Diagnostics(box, bus);
  EXPECT_TRUE(box.running());

  // Registered once each, with the bearer token (the simulator refuses
  // anything else), the drawer under its HID product string.
  auto peripherals = sim.Peripherals();
  ASSERT_EQ(peripherals.size(), 2u) << peripherals.dump();
  std::map<std::string, nlohmann::json> byQueue;
  for (const auto& p : peripherals) byQueue[p.value("identifier", "")] = p;
  ASSERT_EQ(byQueue.count(drawerQueue), 1u) << peripherals.dump();
  ASSERT_EQ(byQueue.count(printerQueue), 1u) << peripherals.dump();
  EXPECT_EQ(byQueue[drawerQueue]["type"], "CASH_DRAWER");
  EXPECT_EQ(byQueue[drawerQueue]["name"], "Cash Drawer");
  EXPECT_EQ(byQueue[printerQueue]["type"], "RECEIPT_PRINTER");
  EXPECT_EQ(byQueue[printerQueue]["name"], "Receipt Printer");
  EXPECT_EQ(Split(box.Config()["TILLNEX_PERIPHERALS"]),
            (std::set<std::string>{"04165011", "0dd40200"}));
  EXPECT_EQ(box.Config()["TILLNEX_TOKEN"], enrolment.token);
  EXPECT_TRUE(bus.Outputs().empty()) << "the drawer was sent something before any request";

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  auto ask = [&](const std::string& queue, const std::string& body, const std::string& corr) {
    auto reply = requester.Request(queue, body, corr, 20s);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << corr << "\n" << Diagnostics(box, bus);
    if (reply) {
      EXPECT_EQ(reply->correlationId, corr);
    }
    return reply ? reply->body : std::string("<no reply>");
  };

  EXPECT_EQ(ask(drawerQueue, "status", "status-1"), "closed");

  // "open" sends the single output report 01 on the interrupt OUT endpoint.
  EXPECT_EQ(ask(drawerQueue, "open", "open-1"), "OK");
  EXPECT_EQ(bus.Outputs(), std::vector<std::string>{"interrupt 01"}) << Diagnostics(box, bus);
  EXPECT_TRUE(box.WaitForLog("Written 1 bytes", 5s)) << box.Log();

  // The drawer now reports itself open; shut again, closed; a report the
  // agent does not know gets the empty reply.
  EXPECT_EQ(ask(drawerQueue, "status", "status-2"), "open");
  bus.SetState(0x00);
  EXPECT_EQ(ask(drawerQueue, "status", "status-3"), "closed");
  bus.SetState(0x42);
  EXPECT_EQ(ask(drawerQueue, "status", "status-4"), "");
  bus.SetState(0x00);

  // Requests are compared exactly, and a drawer never prints.
  EXPECT_EQ(ask(drawerQueue, "Open", "open-2"), "");
  EXPECT_EQ(ask(drawerQueue, "open\n", "open-3"), "");
  EXPECT_EQ(bus.Outputs().size(), 1u) << Diagnostics(box, bus);
  EXPECT_EQ(bus.State(), 0x00);
  EXPECT_TRUE(box.Jobs().empty());

  // The printer on the same bus prints through the spooler.
  static constexpr char kReceipt[] = "\x1b\x40Kassebon 42,00\n\x1d\x56\x00";
  const std::string receipt(kReceipt, sizeof kReceipt - 1);
  EXPECT_EQ(ask(printerQueue, receipt, "print-1"), "OK");
  auto jobs = box.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].queue, "0dd4-0200");
  EXPECT_EQ(jobs[0].bytes, receipt);

  // Once registered, later checks register nothing again.
  const int served = box.CountInLog("Open queue: ");
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(sim.Peripherals().size(), 2u);
  EXPECT_EQ(box.CountInLog("Open queue: "), served) << "a served queue was served again";

  EXPECT_EQ(box.Stop(SIGTERM), 0) << box.Log();
  EXPECT_NE(box.Log().find("Shutting down Tillnex..."), std::string::npos);
}

}  // namespace
