// The real agent, end to end: a blank box enrols with the back-end simulator,
// prints its activation code on a hot-plugged printer (again after a replug,
// never on a printer that is gone), connects to the real
// broker and answers requests; peripherals on a scripted USB bus are
// registered and served; a restart resumes from "tillnex.conf"; a back-end or
// broker that cannot be reached is logged and retried.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentBox;
using e2e::BackendSim;
using testing_support::AmqpRequester;

constexpr const char* kPolling = "no connection string found, continuing polling";

// The ten jobs of the activation code print-out.
std::vector<std::string> ActivationPrintout(const std::string& code) {
  return {"\x1b\x40", "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode", "\x1b\x64\x01",
          "\x1d\x21\x30", code, "\x1b\x64\x01", "\x1b\x64\x08", "\x0a\x1b\x69"};
}

std::vector<std::string> Bytes(const std::vector<AgentBox::Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.bytes);
  return out;
}

std::map<std::string, std::string> PrinterEvent(const std::string& action, const std::string& usbId) {
  const std::string vid = usbId.substr(0, 4), pid = usbId.substr(5);
  return {{"ACTION", action},       {"DEVPATH", "/devices/e2e/" + vid + pid},
          {"SUBSYSTEM", "usbmisc"}, {"DEVICETYPE", "LP"},
          {"VENDORID", vid},        {"PRODUCTID", pid},
          {"MANUFACTURER", "Test"}, {"PRODUCT", "Receipt Printer"},
          {"DEVNAME", "/dev/usb/lp9"}};
}

// Starts a blank box and waits until it is registered and polling.
std::string EnrolUntilPolling(AgentBox& box) {
  box.Start();
  EXPECT_TRUE(box.WaitForLog(kPolling, 30s)) << box.Log();
  return box.Config()["TILLNEX_ACTIVATION_CODE"];
}

TEST(EndToEnd, BlankBoxEnrolsPrintsItsCodeOnceAndAnswersVersion) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string code = EnrolUntilPolling(box);

  auto conf = box.Config();
  ASSERT_FALSE(conf["TILLNEX_IDENTIFIER"].empty());
  ASSERT_FALSE(code.empty());
  const std::string id = conf["TILLNEX_TILLNEX_ID"];
  ASSERT_NE(id, "0");
  EXPECT_EQ(conf["TILLNEX_CONNECTION_STRING"], "");

  const std::string forged = e2e::UsbId("fe09");
  const std::string printer = e2e::UsbId("fe01");
  box.AddPrinter(forged);
  box.AddPrinter(printer);

  // A forged "printer plugged in" from an unprivileged sender is ignored.
  e2e::SendUevent(PrinterEvent("add", forged), 65534);
  int polls = box.CountInLog(kPolling);
  ASSERT_TRUE(box.WaitForLog(kPolling, 20s, polls + 2));
  EXPECT_TRUE(box.Jobs().empty()) << "a forged hot-plug event made the agent print";

  // The device manager reports a receipt printer: the next check prints the
  // code on it, once.
  e2e::SendUevent(PrinterEvent("add", printer));
  ASSERT_TRUE(testing_support::WaitFor([&] { return box.Jobs().size() >= 10; }, 20s)) << box.Log();
  polls = box.CountInLog(kPolling);
  ASSERT_TRUE(box.WaitForLog(kPolling, 20s, polls + 2));
  auto jobs = box.Jobs();
  ASSERT_EQ(jobs.size(), 10u) << "the code must be printed once";
  EXPECT_EQ(Bytes(jobs), ActivationPrintout(code));
  for (const auto& j : jobs) EXPECT_EQ(j.queue, e2e::PrintQueueOf(printer));

  // Unplugged, the printer is printed on no more; plugged in again, it gets
  // the code once more.
  e2e::SendUevent(PrinterEvent("remove", printer));
  polls = box.CountInLog(kPolling);
  ASSERT_TRUE(box.WaitForLog(kPolling, 20s, polls + 2));
  EXPECT_EQ(box.Jobs().size(), 10u) << "printed on a printer that was unplugged";
  e2e::SendUevent(PrinterEvent("add", printer));
  ASSERT_TRUE(testing_support::WaitFor([&] { return box.Jobs().size() >= 20; }, 20s)) << box.Log();

  // The operator attaches the code: the same check stores the connection
  // string and the token, dials and serves the box's own queue.
  ASSERT_TRUE(sim.Attach(code));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 20s)) << box.Log();
  conf = box.Config();
  EXPECT_EQ(conf["TILLNEX_CONNECTION_STRING"], testing_support::AmqpUrl());
  EXPECT_FALSE(conf["TILLNEX_TOKEN"].empty());
  EXPECT_EQ(conf["TILLNEX_IDENTIFIER"], box.Config()["TILLNEX_IDENTIFIER"]);

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  auto reply = requester.Request(id + "-main", "version", "corr-e2e-1", 10s);
  ASSERT_TRUE(reply.has_value()) << box.Log();
  EXPECT_EQ(reply->body, "v0.2.0\n");
  EXPECT_EQ(reply->contentType, "text/plain");
  EXPECT_EQ(reply->correlationId, "corr-e2e-1");
  auto other = requester.Request(id + "-main", "Version", "corr-e2e-2", 10s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body, "unknown action");

  EXPECT_EQ(box.Stop(SIGTERM), 0);
  EXPECT_NE(box.Log().find("Shutting down Tillnex..."), std::string::npos);
}

// Allowed devices on a scripted bus are registered with the bearer token and
// the right type word, recorded, and served; a print request is printed byte
// for byte by the time it is answered "OK". A restart resumes from the file.
TEST(EndToEnd, ScannedPeripheralsAreRegisteredServedAndSurviveARestart) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe02");
  const std::string vid = printer.substr(0, 4), pid = printer.substr(5);
  box.AddPrinter(printer);
  box.SetUsbBus({{printer, "Receipt Printer X"}, {e2e::UsbId("fe12"), "Not Allowed"}});
  box.SetAllowList("our printer: " + printer + "\n");
  const std::string code = EnrolUntilPolling(box);
  const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
  EXPECT_EQ(box.Config()["TILLNEX_PERIPHERALS"], "") << "no token yet: nothing registered";

  ASSERT_TRUE(sim.Attach(code));
  const std::string printerQueue = id + "-" + vid + "-" + pid;
  ASSERT_TRUE(box.WaitForLog("Open queue: " + printerQueue, 30s)) << box.Log();
  EXPECT_EQ(box.Config()["TILLNEX_PERIPHERALS"], vid + pid);

  auto peripherals = sim.Peripherals();
  ASSERT_EQ(peripherals.size(), 1u) << peripherals.dump();
  EXPECT_EQ(peripherals[0]["identifier"], printerQueue);
  EXPECT_EQ(peripherals[0]["type"], "RECEIPT_PRINTER");
  EXPECT_EQ(peripherals[0]["name"], "Receipt Printer X");

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  const std::string receipt = std::string("\x1b\x40Total 12,50\n\x00\xff\x80", 18);
  auto reply = requester.Request(printerQueue, receipt, "print-1", 15s);
  ASSERT_TRUE(reply.has_value()) << box.Log();
  EXPECT_EQ(reply->body, "OK");
  // "OK" means printed: the job is at the printer already.
  auto jobs = box.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].queue, e2e::PrintQueueOf(printer));
  EXPECT_EQ(jobs[0].bytes, receipt);

  // Restart: nothing is registered again; only the broker is dialled anew.
  const auto before = box.Config();
  ASSERT_EQ(box.Stop(SIGTERM), 0);
  const std::string firstRun = box.Log();
  box.Start();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + printerQueue, 30s, 2)) << box.Log();
  const std::string secondRun = box.Log().substr(firstRun.size());
  EXPECT_EQ(secondRun.find(kPolling), std::string::npos) << secondRun;
  EXPECT_EQ(box.Config(), before);
  EXPECT_EQ(sim.Boxes().size(), 1u);
  EXPECT_EQ(sim.Peripherals().size(), 1u);
  auto again = requester.Request(id + "-main", "version", "corr-restart", 15s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "v0.2.0\n");
  EXPECT_EQ(box.Stop(SIGINT), 0);
}

// Queues deleted on the broker under a serving agent (by an operator, or lost
// with a broker node's data) are declared and served again by the next
// checks, without a restart.
TEST(EndToEnd, QueuesDeletedOnTheBrokerAreServedAgain) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe03");
  box.AddPrinter(printer);
  box.SetUsbBus({{printer, "Receipt Printer Y"}});
  box.SetAllowList(printer + "\n");
  const std::string code = EnrolUntilPolling(box);
  const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
  ASSERT_TRUE(sim.Attach(code));
  const std::string boxQueue = id + "-main";
  const std::string printerQueue = id + "-" + e2e::PrintQueueOf(printer);
  ASSERT_TRUE(box.WaitForLog("Open queue: " + boxQueue, 30s)) << box.Log();
  ASSERT_TRUE(box.WaitForLog("Open queue: " + printerQueue, 30s)) << box.Log();

  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  requester.DeleteQueue(boxQueue);
  requester.DeleteQueue(printerQueue);
  // The queues are declared and consumed again.
  for (const std::string& queue : {boxQueue, printerQueue}) {
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          auto info = requester.Inspect(queue);
          return info && info->consumers > 0;
        },
        30s))
        << queue << "\n" << box.Log();
  }

  auto version = requester.Request(boxQueue, "version", "corr-redeclared", 15s);
  ASSERT_TRUE(version.has_value()) << box.Log();
  EXPECT_EQ(version->body, "v0.2.0\n");
  auto printed = requester.Request(printerQueue, "line\n", "print-redeclared", 15s);
  ASSERT_TRUE(printed.has_value()) << box.Log();
  EXPECT_EQ(printed->body, "OK");
  ASSERT_EQ(box.Jobs().size(), 1u);
  EXPECT_EQ(box.Jobs()[0].bytes, "line\n");
  EXPECT_TRUE(box.running());
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// A back-end that cannot be reached is logged (and printed) at every check,
// a broker that refuses the dial is logged twice and dialled again, and the
// agent carries on when the back-end returns.
TEST(EndToEnd, UnreachableBackendAndBrokerAreRetried) {
  BackendSim sim("amqp://guest:guest@127.0.0.1:1/");
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe04");
  box.AddPrinter(printer);
  const std::string code = EnrolUntilPolling(box);
  e2e::SendUevent(PrinterEvent("add", printer));
  ASSERT_TRUE(testing_support::WaitFor([&] { return box.Jobs().size() >= 10; }, 20s)) << box.Log();

  ASSERT_TRUE(sim.Attach(code));
  const std::string failed = "Failed to connect to message queue: ";
  ASSERT_TRUE(box.WaitForLog(failed, 20s, 2)) << box.Log();
  {
    // The error's text follows on a line of its own.
    const std::string log = box.Log();
    std::size_t at = log.find(failed);
    std::size_t eol = log.find('\n', at);
    const std::string text = log.substr(at + failed.size(), eol - at - failed.size());
    ASSERT_FALSE(text.empty());
    EXPECT_NE(log.find(" " + text + "\n", eol), std::string::npos) << log;
    EXPECT_EQ(log.find("guest:guest"), std::string::npos) << "the password reached the log";
  }

  const std::size_t jobsBefore = box.Jobs().size();
  sim.Stop();
  ASSERT_TRUE(box.WaitForLog("No internet connection", 20s, 2)) << box.Log();
  ASSERT_TRUE(testing_support::WaitFor([&] { return box.Jobs().size() >= jobsBefore + 2; }, 20s)) << box.Log();
  auto jobs = box.Jobs();
  ASSERT_GE(jobs.size(), jobsBefore + 2);
  EXPECT_EQ(jobs[jobsBefore].bytes, "No internet connection");
  EXPECT_EQ(jobs[jobsBefore + 1].bytes, "\x1b\x64\x01");
  EXPECT_EQ(jobs[jobsBefore].queue, e2e::PrintQueueOf(printer));

  sim.Start();
  const int dials = box.CountInLog(failed);
  ASSERT_TRUE(box.WaitForLog(failed, 20s, dials + 1)) << "the agent did not carry on: " << box.Log();
  EXPECT_TRUE(box.running());
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

}  // namespace
