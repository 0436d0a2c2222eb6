// Faults against the real agent: the broker killed and restarted while
// requests flow, a back-end that misbehaves or never answers, "tillnex.conf"
// made read-only or deleted while the agent runs, a printer that fails or
// hangs, the agent killed at random points of its enrolment, and print
// requests that must each print exactly once while the agent is killed, or
// its broker connection dropped, at random moments.
//
// The broker-kill scenario runs a RabbitMQ node of its own
// (scripts/private-broker.sh) so the shared node of the test run is never
// touched. Printers are raw queues of the machine's CUPS scheduler whose
// device writes each job to a file (support/cups_queue.h). Round counts can
// be changed for a longer soak (scripts/fault-soak.sh runs the full counts):
//   TILLNEX_FAULT_BROKER_ROUNDS (default 20), TILLNEX_FAULT_KILL_ROUNDS (200),
//   TILLNEX_FAULT_PRINT_KILL_ROUNDS (default 10; 200 for the soak),
//   TILLNEX_FAULT_PRINT_DROP_ROUNDS (default 5; 20 for the soak).
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/process.h"
#include "e2e_harness.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::AgentBox;
using e2e::BackendSim;
using testing_support::AmqpRequester;
using testing_support::WaitFor;

constexpr const char* kPolling = "no connection string found, continuing polling";

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A port that was free a moment ago (the kernel's choice for port 0).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A RabbitMQ node of this test alone, started and killed through
// scripts/private-broker.sh; its state directory survives kills.
class PrivateBroker {
 public:
  PrivateBroker()
      : name_("tillnex-fault-" + std::to_string(::getpid())),
        port_(FreePort()),
        dist_(FreePort()),
        base_("/tmp/tillnex-fault-broker-" + std::to_string(::getpid())) {}
  ~PrivateBroker() { (void)run("stop", 60s); }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  bool Start() { return run("start", 120s); }
  bool Kill() { return run("kill", 30s); }
  std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool run(const std::string& cmd, std::chrono::milliseconds bound) {
    auto script = testing_support::SourceDir() / "scripts" / "private-broker.sh";
    auto done = common::RunProcess({"bash", script.string(), cmd, name_, std::to_string(port_),
                                    std::to_string(dist_), base_},
                                   common::ChildOutput::kDiscard, bound);
    return done && done->exit_status == 0;
  }
  std::string name_;
  int port_;
  int dist_;
  std::string base_;
};

// A box enrolled with the simulator, attached, serving its own queue and the
// queue of one scanned printer (its print queue made first). Returns the box
// id.
std::string EnrolAndServe(BackendSim& sim, AgentBox& box, const std::string& printerUsb) {
  box.AddPrinter(printerUsb);
  box.SetUsbBus({{printerUsb, "Receipt Printer"}});
  box.SetAllowList(printerUsb + "\n");
  box.Start();
  EXPECT_TRUE(box.WaitForLog(kPolling, 40s)) << box.Log();
  const std::string code = box.Config()["TILLNEX_ACTIVATION_CODE"];
  EXPECT_TRUE(sim.Attach(code));
  const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
  std::string vid = printerUsb.substr(0, 4), pid = printerUsb.substr(5);
  EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s)) << box.Log();
  EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-" + vid + "-" + pid, 40s)) << box.Log();
  return id;
}

bool Consumed(AmqpRequester& requester, const std::string& queue) {
  auto info = requester.Inspect(queue);
  return info && info->consumers > 0;
}

// ---------------------------------------------------------------------------

// The broker dies (SIGKILL) and comes back, again and again. Each time every
// queue of the box must be consumed again within 10 s of the broker serving
// again, and every request the broker accepted meanwhile must be answered.
//
// What "held" means here: requests are published transient, so the ones
// sitting in a queue at the moment of the kill die with the broker; that is
// the requester's choice of delivery mode and no agent can answer them. The
// requests the broker holds are those published once it is back, before the
// agent has subscribed again: they wait in the durable queues and must all be
// answered, in addition to requests sent while the agent serves.
TEST(Fault, BrokerKilledAndRestartedWhileRequestsFlow) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.Start()) << "private RabbitMQ node did not start";
  BackendSim sim(broker.url());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe81");
  const std::string id = EnrolAndServe(sim, box, printer);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> queues = {id + "-main", id + "-" + e2e::PrintQueueOf(printer)};
  const std::map<std::string, std::string> expected = {{queues[0], "v0.2.0\n"}, {queues[1], "OK"}};
  const std::map<std::string, std::string> bodies = {{queues[0], "version"}, {queues[1], "receipt\n"}};

  const int rounds = EnvInt("TILLNEX_FAULT_BROKER_ROUNDS", 20);
  int served = 0, held = 0, answered = 0;
  double worst = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // Requests flow while the agent serves.
      AmqpRequester requester(broker.url());
      ASSERT_TRUE(requester.ok()) << requester.error();
      for (const auto& q : queues) {
        auto reply = requester.Request(q, bodies.at(q), "flow-" + std::to_string(round), 15s);
        ASSERT_TRUE(reply.has_value()) << q << "\n" << box.Log();
        EXPECT_EQ(reply->body, expected.at(q));
        ++served;
      }
    }
    ASSERT_TRUE(broker.Kill());
    ASSERT_TRUE(broker.Start()) << "private RabbitMQ node did not come back";
    const auto back = Clock::now();

    AmqpRequester requester(broker.url());
    ASSERT_TRUE(requester.ok()) << requester.error();
    // Published before the agent is back: the broker holds them.
    std::set<std::string> waiting;
    for (const auto& q : queues) {
      for (int i = 0; i < 2; ++i) {
        std::string corr = "held-" + std::to_string(round) + "-" + q + "-" + std::to_string(i);
        ASSERT_TRUE(requester.Publish(q, bodies.at(q), requester.replyQueue(), corr).has_value());
        waiting.insert(corr);
        ++held;
      }
    }
    ASSERT_TRUE(WaitFor([&] { return Consumed(requester, queues[0]) && Consumed(requester, queues[1]); },
                        30s))
        << box.Log();
    const double took = Seconds(Clock::now() - back);
    worst = std::max(worst, took);
    EXPECT_LE(took, 10.0) << "queues consumed again " << took << " s after the broker was back";
    const auto deadline = Clock::now() + 30s;
    while (!waiting.empty() && Clock::now() < deadline) {
      auto reply = requester.NextReply(1s);
      if (reply && waiting.erase(reply->correlationId) == 1) ++answered;
    }
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " held requests not answered";
    ASSERT_TRUE(box.running()) << box.Log();
  }
  std::printf("[ figures ] broker restarts survived: %d of %d; slowest recovery %.1f s; "
              "requests served %d; held %d, answered %d, lost %d\n",
              rounds - (HasFailure() ? 1 : 0), rounds, worst, served, held, answered, held - answered);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------

// A back-end that answers slowly, with an HTML error page, with a huge or a
// cut body, or not at all: the state loop goes on (every check still reaches
// the back-end again), memory stays bounded, and enrolment completes once the
// back-end behaves.
TEST(Fault, MisbehavingBackEndNeverFreezesTheLoop) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  ASSERT_TRUE(sim.SetMode("html"));
  box.Start();

  struct Case {
    std::string mode;
    int delayMs;                // for "slow"
    std::chrono::seconds wait;  // for `attempts` more registration calls
    std::size_t attempts;
  };
  // "slow" answers later than any of the agent's time limits.
  const Case cases[] = {{"html", 0, 30s, 2},      {"error500", 0, 30s, 2}, {"truncated", 0, 30s, 2},
                        {"huge", 0, 30s, 2},      {"slow", 35000, 60s, 2}};
  long peakKb = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    httplib::Client admin("127.0.0.1", sim.port());
    nlohmann::json mode = {{"mode", c.mode}};
    if (c.delayMs > 0) mode["delayMs"] = c.delayMs;
    auto set = admin.Post("/admin/mode", mode.dump(), "application/json");
    ASSERT_TRUE(set && set->status == 200);
    // The simulator records each registration even when its answer is bad;
    // a slow back-end already fails the 5 s reachability check.
    const std::size_t before = sim.Boxes().size();
    const int offline = box.CountInLog("No internet connection");
    ASSERT_TRUE(WaitFor(
        [&] {
          return c.delayMs > 0 ? box.CountInLog("No internet connection") >= offline + static_cast<int>(c.attempts)
                               : sim.Boxes().size() >= before + c.attempts;
        },
        c.wait))
        << "the loop stopped calling the back-end\n" << box.Log();
    ASSERT_TRUE(box.running()) << box.Log();
    EXPECT_EQ(box.Config()["TILLNEX_IDENTIFIER"], "") << "a bad answer was taken as a registration";
    std::ifstream status("/proc/" + std::to_string(box.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peakKb = std::max(peakKb, std::atol(line.c_str() + 6));
    }
  }
  // Answers of 2 MiB (cut at 1 MiB by the client) must not pile up.
  EXPECT_LT(peakKb, 200 * 1024) << "peak resident memory " << peakKb << " kB";
  ASSERT_TRUE(sim.SetMode("normal"));
  EXPECT_TRUE(box.WaitForLog(kPolling, 60s)) << box.Log();
  EXPECT_FALSE(box.Config()["TILLNEX_IDENTIFIER"].empty());
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// A listener that accepts connections and never says a word: each call gives
// up at its time limit, the loop keeps checking, and a shutdown signal still
// ends the agent promptly.
TEST(Fault, SilentBackEndIsBoundedAndShutdownStillWorks) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 64), 0);  // connections complete in the backlog, unanswered
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  AgentBox box("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  box.Start();
  // The reachability check gives up after 5 s; the check repeats 5 s later.
  EXPECT_TRUE(box.WaitForLog("No internet connection", 40s, 2)) << box.Log();
  EXPECT_TRUE(box.running());
  const auto asked = Clock::now();
  EXPECT_EQ(box.Stop(SIGTERM), 0);
  EXPECT_LT(Seconds(Clock::now() - asked), 15.0) << "shutdown waited on the silent back-end";
  ::close(fd);
}

// ---------------------------------------------------------------------------

// "tillnex.conf" cannot be rewritten (immutable: root ignores permission bits)
// or has been deleted while the agent runs: the write is refused and logged,
// the agent keeps running and tries again at every check, never creates the
// file behind the operator's back, and completes once the file is writable.
TEST(Fault, ConfigFileReadOnlyOrDeletedWhileRunning) {
  struct Case {
    std::string name;
    std::string logged;  // the refused write
  };
  const Case cases[] = {{"read-only", "operation not permitted"}, {"deleted", "no such file or directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendSim sim(testing_support::AmqpUrl());
    AgentBox box(sim.url());
    box.Start();
    ASSERT_TRUE(box.WaitForLog(kPolling, 40s)) << box.Log();
    const fs::path conf = box.dir() / "tillnex.conf";
    const std::string saved = testing_support::ReadFile(conf);
    const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
    const std::string code = box.Config()["TILLNEX_ACTIVATION_CODE"];
    // Whatever the outcome, the file is left removable for the clean-up.
    struct Mutable {
      fs::path path;
      ~Mutable() { (void)common::RunProcess({"chattr", "-i", path.string()}, common::ChildOutput::kDiscard, 10s); }
    } keepMutable{conf};
    if (c.name == "read-only") {
      auto done = common::RunProcess({"chattr", "+i", conf.string()}, common::ChildOutput::kDiscard, 10s);
      if (!done || done->exit_status != 0) GTEST_SKIP() << "chattr +i not supported here";
    } else {
      fs::remove(conf);
    }
    ASSERT_TRUE(sim.Attach(code));
    const std::string refused = "tillnex.conf: " + c.logged;
    EXPECT_TRUE(box.WaitForLog(refused, 30s, 2)) << "the refused write must be logged and retried\n"
                                                 << box.Log();
    EXPECT_TRUE(box.running()) << box.Log();
    EXPECT_EQ(box.CountInLog("Open queue: " + id + "-main"), 0);

    if (c.name == "read-only") {
      EXPECT_EQ(testing_support::ReadFile(conf), saved) << "an immutable file changed";
      auto done = common::RunProcess({"chattr", "-i", conf.string()}, common::ChildOutput::kDiscard, 10s);
      ASSERT_TRUE(done && done->exit_status == 0);
      // Writable again: the next check completes the chain.
      EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 30s)) << box.Log();
      EXPECT_FALSE(box.Config()["TILLNEX_TOKEN"].empty());
    } else {
      EXPECT_FALSE(fs::exists(conf)) << "the agent recreated the file while running";
      // A restart makes the file afresh and the box enrols anew.
      EXPECT_EQ(box.Stop(SIGTERM), 0);
      box.Start();
      EXPECT_TRUE(box.WaitForLog(kPolling, 40s, 2)) << box.Log();
      EXPECT_NE(box.Config()["TILLNEX_TILLNEX_ID"], id);
    }
    EXPECT_EQ(box.Stop(SIGTERM), 0);
  }
}

// ---------------------------------------------------------------------------

// The printer fails a job, then hangs: the requester gets "ERROR" each time
// (the hang at the agent's bound of 30 s), no job is left in the spooler to
// print later, and the queue goes on serving.
TEST(Fault, FailingOrHangingPrinterAnswersErrorAndLeavesNoJob) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe82");
  const std::string id = EnrolAndServe(sim, box, printer);
  ASSERT_FALSE(HasFailure());
  const std::string queue = id + "-" + e2e::PrintQueueOf(printer);
  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();

  struct Case {
    std::string mode;
    std::string reply;
    std::chrono::seconds within;
    std::size_t printed;  // jobs at the printer afterwards
  };
  const Case cases[] = {{"fail", "ERROR", 15s, 0}, {"hang", "ERROR", 45s, 0}, {"", "OK", 15s, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    box.Printer(printer).SetMode(c.mode);
    const auto asked = Clock::now();
    auto reply = requester.Request(queue, "receipt " + c.mode + "\n", "print-" + c.mode, c.within);
    ASSERT_TRUE(reply.has_value()) << box.Log();
    EXPECT_EQ(reply->body, c.reply);
    if (c.mode == "hang") {
      EXPECT_GE(Seconds(Clock::now() - asked), 29.0) << "answered before the bound";
    }
    EXPECT_EQ(box.Printer(printer).UnfinishedJobs(), 0) << "a job stayed in the spooler";
    EXPECT_EQ(box.Jobs().size(), c.printed);
    EXPECT_TRUE(box.running());
  }
  // Nothing that failed comes out later.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(box.Jobs().size(), 1u);
  // The box's own queue was never held up for good.
  auto version = requester.Request(id + "-main", "version", "v-after", 15s);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->body, "v0.2.0\n");
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------

// SIGKILL at random moments of enrolment, over and over. After every kill the
// file is whole (every key present, no half-written line) and never forgets
// what it learned (identifier, connection string, token); after each cycle the
// agent started once more completes enrolment and answers.
TEST(Fault, AgentKilledAtRandomPointsDuringEnrolment) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const fs::path conf = box.dir() / "tillnex.conf";
  const int rounds = EnvInt("TILLNEX_FAULT_KILL_ROUNDS", 200);
  const int perCycle = 10;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(0, 900);
  const std::vector<std::string> keys = {"TILLNEX_CONNECTION_STRING", "TILLNEX_TILLNEX_ID",
                                         "TILLNEX_IDENTIFIER",        "TILLNEX_ACTIVATION_CODE",
                                         "TILLNEX_PERIPHERALS",       "TILLNEX_TOKEN"};
  int kills = 0, resumed = 0;
  for (int cycle = 0; cycle * perCycle < rounds; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    fs::remove(conf);  // a blank box
    std::map<std::string, std::string> learned;
    bool attached = false;
    for (int i = 0; i < perCycle && cycle * perCycle + i < rounds; ++i) {
      box.Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
      box.Stop(SIGKILL);
      ++kills;
      if (!fs::exists(conf)) continue;  // killed before the file was made
      const std::string text = testing_support::ReadFile(conf);
      if (text.empty()) continue;  // killed between create and first write; made afresh next start
      ASSERT_EQ(text.back(), '\n') << "half-written file:\n" << text;
      auto values = box.Config();
      for (const auto& k : keys) ASSERT_TRUE(values.count(k)) << k << " missing:\n" << text;
      for (const auto& k : {"TILLNEX_IDENTIFIER", "TILLNEX_CONNECTION_STRING", "TILLNEX_TOKEN"}) {
        if (!learned[k].empty()) {
          ASSERT_EQ(values[k], learned[k]) << k << " forgotten or changed";
        }
        learned[k] = values[k];
      }
      if (!attached && !values["TILLNEX_ACTIVATION_CODE"].empty()) {
        attached = sim.Attach(values["TILLNEX_ACTIVATION_CODE"]);
      }
    }
    // The agent resumes from whatever the kills left and finishes.
    box.Start();
    if (!attached) {
      ASSERT_TRUE(box.WaitForLog(kPolling, 40s, box.CountInLog(kPolling) + 1)) << box.Log();
      ASSERT_TRUE(sim.Attach(box.Config()["TILLNEX_ACTIVATION_CODE"]));
    }
    ASSERT_TRUE(WaitFor([&] { return !box.Config()["TILLNEX_TOKEN"].empty(); }, 40s)) << box.Log();
    const std::string id = box.Config()["TILLNEX_TILLNEX_ID"];
    if (!learned["TILLNEX_IDENTIFIER"].empty()) {
      EXPECT_EQ(box.Config()["TILLNEX_IDENTIFIER"], learned["TILLNEX_IDENTIFIER"]);
    }
    AmqpRequester requester;
    ASSERT_TRUE(requester.ok()) << requester.error();
    ASSERT_TRUE(WaitFor([&] { return Consumed(requester, id + "-main"); }, 30s)) << box.Log();
    auto reply = requester.Request(id + "-main", "version", "resume", 15s);
    ASSERT_TRUE(reply.has_value()) << box.Log();
    EXPECT_EQ(reply->body, "v0.2.0\n");
    requester.DeleteQueue(id + "-main");
    ++resumed;
    EXPECT_EQ(box.Stop(SIGTERM), 0);
  }
  std::printf("[ figures ] agent SIGKILLs during enrolment: %d; cycles resumed: %d\n", kills, resumed);
}

// ---------------------------------------------------------------------------
// Exactly once: print requests flow through a real CUPS queue while the
// agent is killed (and restarted), or loses its broker connection, at random
// moments. Every request must come out of the printer exactly once (counted
// by content at the device) and be answered "OK"; none may be lost.

// The local port of the agent's connection to the broker at `brokerPort`
// (its sockets, matched in the kernel's TCP table); nullopt when it has none.
std::optional<int> BrokerConnectionPort(pid_t pid, int brokerPort) {
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fdDir, ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
      if (state != "01" || !inodes.contains(inode)) continue;  // established, ours
      const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (remotePort == brokerPort) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

int PortOf(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  return std::atoi(url.c_str() + colon + 1);
}

// Requests "receipt <n>" with correlation ids "once-<n>"; every even one
// carries a message id as well, so that both ways of naming a request are
// exercised.
class PrintFlow {
 public:
  PrintFlow(AmqpRequester& requester, std::string queue) : requester_(requester), queue_(std::move(queue)) {}

  static std::string Body(int n) { return "receipt " + std::to_string(n) + "\n"; }

  // Publishes new requests until `outstanding` are unanswered.
  void TopUp(int outstanding) {
    Collect(0ms);
    while (static_cast<int>(waiting_.size()) < outstanding) {
      const int n = sent_++;
      const std::string corr = "once-" + std::to_string(n);
      const std::string messageId = n % 2 == 0 ? "msg-" + std::to_string(n) : "";
      ASSERT_TRUE(requester_.Publish(queue_, Body(n), requester_.replyQueue(), corr, messageId).has_value());
      waiting_.insert(corr);
    }
  }
  // Takes the replies that have come, waiting up to `wait` for the first.
  void Collect(std::chrono::milliseconds wait) {
    for (auto reply = requester_.NextReply(wait); reply; reply = requester_.NextReply(0ms)) {
      if (reply->body != "OK") wrong_.push_back(reply->correlationId + ": " + reply->body);
      if (waiting_.erase(reply->correlationId) == 1) ++answered_;
    }
  }
  bool AllAnswered(std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!waiting_.empty() && Clock::now() < deadline) Collect(1s);
    return waiting_.empty();
  }
  // Each request's body printed how often, from the device's jobs.
  std::map<std::string, int> Printed(const AgentBox& box) const {
    std::map<std::string, int> count;
    for (const auto& job : box.Jobs()) ++count[job.bytes];
    return count;
  }
  static std::string JobIds(const AgentBox& box, const std::string& bytes) {
    std::string ids;
    for (const auto& job : box.Jobs()) {
      if (job.bytes == bytes) ids += " " + std::to_string(job.id);
    }
    return ids;
  }
  // Every request printed exactly once, nothing else printed.
  void ExpectExactlyOnce(const AgentBox& box, const std::string& what) const {
    std::map<std::string, int> printed = Printed(box);
    int twice = 0, missing = 0;
    for (int n = 0; n < sent_; ++n) {
      auto it = printed.find(Body(n));
      const int times = it == printed.end() ? 0 : it->second;
      if (times == 0) ++missing;
      if (times > 1) ++twice;
      EXPECT_EQ(times, 1) << Body(n) << " printed " << times << " times, jobs" << JobIds(box, Body(n));
      if (it != printed.end()) printed.erase(it);
    }
    EXPECT_TRUE(printed.empty()) << printed.size() << " unexpected jobs";
    EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " replies other than OK, first: " << wrong_.front();
    std::printf("[ figures ] %s: requests %d, answered %d, printed exactly once %d, twice or more %d, "
                "lost %d, replies other than OK %zu\n",
                what.c_str(), sent_, answered_, sent_ - twice - missing, twice, missing, wrong_.size());
  }
  int sent() const { return sent_; }

 private:
  AmqpRequester& requester_;
  std::string queue_;
  std::set<std::string> waiting_;
  std::vector<std::string> wrong_;
  int sent_ = 0;
  int answered_ = 0;
};

// SIGKILL at random moments while print requests are handled (a job takes
// the device a little while, so many kills fall while one prints), the agent
// started again each time. The requests the broker hands out again after a
// kill are answered from the record of the jobs already made.
TEST(Fault, PrintRequestsPrintExactlyOnceWhileTheAgentIsKilled) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe83");
  const std::string id = EnrolAndServe(sim, box, printer);
  ASSERT_FALSE(HasFailure());
  box.Printer(printer).SetMode("delay 0.1");
  const std::string queue = id + "-" + e2e::PrintQueueOf(printer);
  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  PrintFlow flow(requester, queue);

  const int rounds = EnvInt("TILLNEX_FAULT_PRINT_KILL_ROUNDS", 10);
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delayMs(0, 700);
  int kills = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    flow.TopUp(3);
    ASSERT_TRUE(WaitFor([&] { return Consumed(requester, queue); }, 30s)) << box.Log();
    flow.Collect(std::chrono::milliseconds(delayMs(rng)));
    box.Stop(SIGKILL);
    ++kills;
    box.Start();
  }
  ASSERT_TRUE(WaitFor([&] { return Consumed(requester, queue); }, 30s)) << box.Log();
  EXPECT_TRUE(flow.AllAnswered(std::chrono::seconds(60 + flow.sent()))) << box.Log();
  EXPECT_TRUE(box.Printer(printer).WaitUntilIdle(30s));
  std::printf("[ figures ] agent SIGKILLs while printing: %d\n", kills);
  flow.ExpectExactlyOnce(box, "print requests across agent kills");
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

// The broker connection of the agent is closed on the broker at random
// moments while print requests flow; the agent dials again and the broker
// hands out again what was not acknowledged.
TEST(Fault, PrintRequestsPrintExactlyOnceWhileTheBrokerConnectionDrops) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const std::string printer = e2e::UsbId("fe84");
  const std::string id = EnrolAndServe(sim, box, printer);
  ASSERT_FALSE(HasFailure());
  box.Printer(printer).SetMode("delay 0.1");
  const std::string queue = id + "-" + e2e::PrintQueueOf(printer);
  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  PrintFlow flow(requester, queue);

  const int rounds = EnvInt("TILLNEX_FAULT_PRINT_DROP_ROUNDS", 5);
  const int brokerPort = PortOf(testing_support::AmqpUrl());
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> delayMs(0, 700);
  int drops = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    flow.TopUp(3);
    ASSERT_TRUE(WaitFor([&] { return Consumed(requester, queue); }, 30s)) << box.Log();
    flow.Collect(std::chrono::milliseconds(delayMs(rng)));
    auto port = BrokerConnectionPort(box.pid(), brokerPort);
    ASSERT_TRUE(port.has_value()) << "the agent has no broker connection";
    ASSERT_TRUE(testing_support::CloseBrokerConnection(*port));
    ++drops;
    ASSERT_TRUE(box.running()) << box.Log();
  }
  ASSERT_TRUE(WaitFor([&] { return Consumed(requester, queue); }, 30s)) << box.Log();
  EXPECT_TRUE(flow.AllAnswered(std::chrono::seconds(60 + flow.sent()))) << box.Log();
  EXPECT_TRUE(box.Printer(printer).WaitUntilIdle(30s));
  std::printf("[ figures ] broker connection drops while printing: %d\n", drops);
  flow.ExpectExactlyOnce(box, "print requests across broker connection drops");
  EXPECT_EQ(box.Stop(SIGTERM), 0);
}

}  // namespace
