// The back-end simulator as a process of its own, walked through by the
// agent's own calls: registration, attach by the operator, connection string
// and token, peripheral registration; and its misbehaviour modes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "peripheral/peripheral.h"
#include "support/test_support.h"
#include "tillnex/enrolment.h"

namespace {

using nlohmann::json;

std::filesystem::path simulatorBinary() {
#ifdef TILLNEX_BACKEND_SIM
  return TILLNEX_BACKEND_SIM;
#else
  return testing_support::BinaryDir() / "tools/backend_sim/tillnex-backend-sim";
#endif
}

// The simulator running as a child process on a free port; ended (SIGTERM,
// then SIGKILL) when the object goes.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {simulatorBinary().string(), "--port", "0",
                                     "--connection-string", kConnectionString};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    firstLine_ = readLine(out[0], std::chrono::seconds(10));
    ::close(out[0]);
    auto colon = firstLine_.rfind(':');
    if (firstLine_.starts_with("listening on 127.0.0.1:") && colon != std::string::npos) {
      port_ = std::stoi(firstLine_.substr(colon + 1));
    }
    EXPECT_GT(port_, 0) << "first line: \"" << firstLine_ << "\"";
  }
  ~Simulator() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = testing_support::WaitFor(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    EXPECT_TRUE(ended) << "the simulator did not end on SIGTERM";
  }
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // A call to the admin side; the body of the answer, parsed.
  json Admin(const std::string& method, const std::string& path, const json& body = nullptr,
             int expectedStatus = 200) {
    httplib::Client client("127.0.0.1", port_);
    auto result = method == "GET" ? client.Get(path.c_str())
                                  : client.Post(path.c_str(), body.dump(), "application/json");
    EXPECT_TRUE(result) << method << " " << path;
    if (!result) return nullptr;
    EXPECT_EQ(result->status, expectedStatus) << result->body;
    return json::parse(result->body, nullptr, false);
  }

  static constexpr const char* kConnectionString = "amqp://box:secret@broker.test:5672/shop";

 private:
  static std::string readLine(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!line.ends_with("\n") && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      line += c;
    }
    if (line.ends_with("\n")) line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string firstLine_;
};

tillnex::Config configFor(const Simulator& sim) {
  tillnex::Config config;
  config.CoreApiUrl = sim.Url();
  return config;
}

TEST(BackendSimulator, WalksBoxThroughEnrolmentAndRegistersPeripheral) {
  Simulator sim;
  tillnex::Config config = configFor(sim);
  ASSERT_TRUE(tillnex::CanPhoneHome(config));

  auto registration = tillnex::RegisterTillnex(config);
  ASSERT_TRUE(registration) << registration.error().text;
  ASSERT_FALSE(registration->ActivationCode.empty());
  ASSERT_FALSE(registration->DeviceIdentifier.empty());
  ASSERT_GT(registration->TillnexId, 0);
  config.ActivationCode = registration->ActivationCode;
  config.Identifier = registration->DeviceIdentifier;
  config.TillnexId = registration->TillnexId;

  // Until the operator attaches the code, the box keeps polling.
  auto pending = tillnex::PollingConnectionString(config);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text, "no connection string found, continuing polling");
  EXPECT_EQ(tillnex::TillnexToken(config), "");

  json boxes = sim.Admin("GET", "/admin/boxes");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["activationCode"], config.ActivationCode);
  EXPECT_EQ(boxes[0]["attached"], false);
  sim.Admin("POST", "/admin/attach", {{"activationCode", "NOPE-NOPE"}}, 404);
  json attached = sim.Admin("POST", "/admin/attach",
                            {{"activationCode", config.ActivationCode}, {"store", "shop 1"}});
  EXPECT_EQ(attached["attached"], true);
  EXPECT_EQ(attached["store"], "shop 1");

  auto connection = tillnex::PollingConnectionString(config);
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(*connection, Simulator::kConnectionString);
  config.ConnectionString = *connection;
  config.Token = tillnex::TillnexToken(config);
  ASSERT_FALSE(config.Token.empty());

  // Another box's identifier gets nothing.
  tillnex::Config stranger = config;
  stranger.Identifier = "someone-else";
  EXPECT_FALSE(tillnex::PollingConnectionString(stranger));

  peripheral::Peripheral printer;
  printer.TillnexId = config.TillnexId;
  printer.VendorId = "0dd4";
  printer.ProductId = "0200";
  printer.Name = "TM-T20";
  printer.SetDeviceLP();
  auto registered = printer.RegisterDevice(config);
  ASSERT_TRUE(registered) << registered.error().text;
  EXPECT_EQ(registered->Identifier, printer.GetQueue());
  EXPECT_EQ(registered->Type, "RECEIPT_PRINTER");
  EXPECT_GT(registered->TillnexPeripheralId, 0);

  // A stale token is refused (the agent still reads the JSON answer without
  // error, as it does every answer) and nothing is recorded.
  tillnex::Config stale = config;
  stale.Token = "stale";
  peripheral::Peripheral drawer = printer;
  drawer.ProductId = "0300";
  auto refused = drawer.RegisterDevice(stale);
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->Error, "unauthorized");

  json peripherals = sim.Admin("GET", "/admin/peripherals");
  ASSERT_EQ(peripherals.size(), 1u);
  EXPECT_EQ(peripherals[0]["identifier"], printer.GetQueue());
  EXPECT_EQ(peripherals[0]["name"], "TM-T20");
  EXPECT_EQ(peripherals[0]["type"], "RECEIPT_PRINTER");
  EXPECT_EQ(peripherals[0]["tillnexId"], config.TillnexId);
}

// A fleet of boxes: distinct ids and codes, the connection strings handed out
// in turn, many codes attached in one call, and every API request counted.
TEST(BackendSimulator, FleetOfBoxesSpreadOverBrokers) {
  const std::string second = "amqp://box:secret@broker2.test:5672/shop";
  Simulator sim({"--connection-string", second, "--quiet"});
  tillnex::Config blank = configFor(sim);
  ASSERT_TRUE(tillnex::CanPhoneHome(blank));

  constexpr int kBoxes = 5;
  std::vector<tillnex::Config> boxes;
  std::set<std::string> codes;
  std::set<long long> ids;
  for (int i = 0; i < kBoxes; ++i) {
    auto registration = tillnex::RegisterTillnex(blank);
    ASSERT_TRUE(registration) << registration.error().text;
    tillnex::Config box = blank;
    box.ActivationCode = registration->ActivationCode;
    box.Identifier = registration->DeviceIdentifier;
    box.TillnexId = registration->TillnexId;
    codes.insert(box.ActivationCode);
    ids.insert(box.TillnexId);
    boxes.push_back(box);
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kBoxes));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBoxes));

  // All but the last box in one call, with a code that matches none.
  json list = json::array();
  for (int i = 0; i + 1 < kBoxes; ++i) list.push_back(boxes[i].ActivationCode);
  list.push_back("NOPE-NOPE");
  json attached = sim.Admin("POST", "/admin/attach", {{"activationCodes", list}, {"store", "shop 9"}});
  EXPECT_EQ(attached["attached"].size(), static_cast<std::size_t>(kBoxes - 1));
  EXPECT_EQ(attached["unknown"], json::array({"NOPE-NOPE"}));

  for (int i = 0; i < kBoxes; ++i) {
    SCOPED_TRACE(i);
    auto connection = tillnex::PollingConnectionString(boxes[i]);
    if (i + 1 == kBoxes) {
      EXPECT_FALSE(connection) << "a box that was not attached got a connection string";
      continue;
    }
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(*connection, i % 2 == 0 ? std::string(Simulator::kConnectionString) : second);
  }

  json stats = sim.Admin("GET", "/admin/stats");
  EXPECT_EQ(stats["byKind"]["reachability"], 1);
  EXPECT_EQ(stats["byKind"]["register"], kBoxes);
  EXPECT_EQ(stats["byKind"]["poll"], kBoxes);
  EXPECT_EQ(stats["total"], 1 + 2 * kBoxes) << "admin calls are not counted";
  long long perSecond = 0;
  for (const json& entry : stats["perSecond"]) perSecond += entry[1].get<long long>();
  EXPECT_EQ(perSecond, stats["total"].get<long long>());
}

TEST(BackendSimulator, MisbehaviourModes) {
  Simulator sim;
  tillnex::Config config = configFor(sim);
  logging::CaptureForTest quiet;
  struct Case {
    std::string mode;
    bool readable;
    std::string errorPart;
  };
  const Case cases[] = {
      {"html", false, "parse error"},
      {"error500", true, ""},
      {"truncated", false, "parse error"},
      {"huge", false, "larger than"},
      {"normal", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(sim.Admin("POST", "/admin/mode", {{"mode", c.mode}})["mode"], c.mode);
    auto registration = tillnex::RegisterTillnex(config);
    ASSERT_EQ(registration.has_value(), c.readable)
        << (registration ? "read" : registration.error().text);
    if (!c.readable) {
      EXPECT_NE(registration.error().text.find(c.errorPart), std::string::npos)
          << registration.error().text;
    }
    EXPECT_TRUE(tillnex::CanPhoneHome(config));
  }
  sim.Admin("POST", "/admin/mode", {{"mode", "nonsense"}}, 400);

  // Slower than the reachability bound: unreachable, though it answers later.
  sim.Admin("POST", "/admin/mode", {{"mode", "slow"}, {"delayMs", 8000}});
  EXPECT_FALSE(tillnex::CanPhoneHome(config));
}

TEST(BackendSimulator, StartsInModeGivenOnCommandLine) {
  Simulator sim({"--mode", "error500"});
  EXPECT_EQ(sim.Admin("GET", "/admin/mode")["mode"], "error500");
  logging::CaptureForTest quiet;
  auto registration = tillnex::RegisterTillnex(configFor(sim));
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->ActivationCode, "");
}

TEST(BackendSimulator, CommandLine) {
  auto help = common::RunProcess({simulatorBinary().string(), "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_status, 0);
  EXPECT_NE(help->output.find("Usage: tillnex-backend-sim"), std::string::npos);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--port", "http"}, {"--mode", "sleepy"}, {"--bogus", "1"}, {"--port"}}) {
    std::vector<std::string> argv = {simulatorBinary().string()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto run = common::RunProcess(argv, common::ChildOutput::kCapture, std::chrono::seconds(10));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_status, 2) << bad[0];
  }
}

}  // namespace
