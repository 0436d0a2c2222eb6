// tillnex-fleet: many real agents against one back-end simulator and private
// RabbitMQ nodes, to see what a fleet of boxes costs the broker and the
// back-end. Run it through scripts/fleet.sh, which builds it, starts the
// nodes in a network namespace of their own and cleans up after it; see
// bench/README.md for what each figure means.
//
// Two runs:
//  fleet    for each fleet size: the steady state (broker CPU and memory,
//           connections and channels, channel opens per second, back-end
//           requests per second, each agent's CPU and RSS), then the
//           reconnect storm (the node restarted; time until every queue is
//           served again, the broker's peak CPU and memory meanwhile).
//  cluster  boxes spread over three clustered nodes by their connection
//           strings, one node stopped for a while and started again, with
//           requests sent to every box all along: what the boxes on that
//           node see, how long until each is served again, what is lost.
#include <signal.h>
#include <time.h>

#include <csignal>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "amqp_peer.h"
#include "broker_watch.h"
#include "child.h"
#include "common/process.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

// Sleeps, in small steps so that a signal ends the run soon; false once
// the run is to stop.
bool Nap(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (!gStop && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        50ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms));
  }
  return !gStop;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The machine's 1-minute load average: the machine is shared, so every
// figure goes out with it.
double LoadAverage() {
  double load = -1;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double WallNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char* kPrinterId = "1fc9:2016";
const char* kPrinterName = "Fleet Receipt Printer";

constexpr const char* kUsage = R"(Usage: tillnex-fleet [options]

Runs many real agents against the back-end simulator and private RabbitMQ
nodes (started by scripts/fleet.sh) and prints what they cost.

Options:
  --mode fleet|cluster   the run (default fleet)
  --node NAME:PORT:DIST:BASE  a private node (scripts/private-broker.sh);
                         fleet: one; cluster: three, clustered
  --boxes N[,N...]       fleet sizes, grown in turn (default 10; cluster: the
                         first value)
  --window S             steady-state window in seconds (default 30)
  --settle S             wait before each window (default 10)
  --no-storm             skip the reconnect storm
  --start-rate N         agents started per second (default 20)
  --outage S             cluster: how long the node stays down (default 60)
  --request-period-ms N  cluster: each box gets a request this often
                         (default 3000)
  --agent PATH           the tillnex binary (default the build's)
  --label TEXT           a name for the run in the table and the JSON
  --work DIR             where the boxes' directories go (default
                         /tmp/tillnex-fleet-PID)
  --keep                 keep the boxes' directories
  --json PATH            where to write the figures (default fleet.json)
)";

struct Options {
  std::string mode = "fleet";
  std::vector<BrokerNode> nodes;
  std::vector<int> sizes{10};
  int window = 30;
  int settle = 10;
  bool storm = true;
  double startRate = 20;
  int outage = 60;
  int requestPeriodMs = 3000;
  fs::path agent, simulator, lsusb, brokerScript;
  std::string label;
  fs::path work;
  bool keep = false;
  fs::path json = "fleet.json";
};

// ---------------------------------------------------------------------------
// Statistics

struct Spread {
  double Mean = 0, Median = 0, P90 = 0, Max = 0, Min = 0, Sum = 0;
  int Count = 0;
};

Spread SpreadOf(std::vector<double> v) {
  Spread s;
  s.Count = static_cast<int>(v.size());
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(i, 1, v.size()) - 1];
  };
  s.Sum = std::accumulate(v.begin(), v.end(), 0.0);
  s.Mean = s.Sum / static_cast<double>(v.size());
  s.Median = rank(0.5);
  s.P90 = rank(0.9);
  s.Max = v.back();
  s.Min = v.front();
  return s;
}

json SpreadJson(const Spread& s) {
  return {{"count", s.Count}, {"mean", s.Mean}, {"median", s.Median}, {"p90", s.P90},
          {"min", s.Min},     {"max", s.Max},   {"sum", s.Sum}};
}

// CPU of one process sampled over time: its rate over whole windows.
class CpuTrace {
 public:
  void Add(Clock::time_point at, double cpuSeconds) { samples_.push_back({at, cpuSeconds}); }
  // The highest rate (in % of one core) over any stretch of at least `span`
  // that starts at or after `from`.
  double PeakPercent(Clock::time_point from, std::chrono::milliseconds span = 1000ms) const {
    double peak = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      if (samples_[i].at < from) continue;
      while (j < i && samples_[i].at - samples_[j + 1].at >= span) ++j;
      if (j < i && samples_[j].at >= from && samples_[i].at - samples_[j].at >= span) {
        peak = std::max(peak, 100.0 * (samples_[i].cpu - samples_[j].cpu) / Seconds(samples_[i].at - samples_[j].at));
      }
    }
    return peak;
  }
  // The mean rate (%) between the first sample at or after `from` and the
  // last one at or before `to`.
  double MeanPercent(Clock::time_point from, Clock::time_point to) const {
    const Sample* a = nullptr;
    const Sample* b = nullptr;
    for (const Sample& s : samples_) {
      if (a == nullptr && s.at >= from) a = &s;
      if (s.at <= to) b = &s;
    }
    if (a == nullptr || b == nullptr || b->at <= a->at) return 0;
    return 100.0 * (b->cpu - a->cpu) / Seconds(b->at - a->at);
  }

 private:
  struct Sample {
    Clock::time_point at;
    double cpu;
  };
  std::vector<Sample> samples_;
};

// ---------------------------------------------------------------------------
// The back-end simulator

class Simulator {
 public:
  static common::Result<std::unique_ptr<Simulator>> Start(const Options& o, const fs::path& log) {
    std::unique_ptr<Simulator> sim(new Simulator());
    WriteAll(log, "");
    std::vector<std::string> argv{o.simulator.string(), "--port", "0", "--quiet", "--first-id",
                                  std::to_string(1'000'000 + (::getpid() % 1000) * 10'000)};
    for (const BrokerNode& n : o.nodes) {
      argv.push_back("--connection-string");
      argv.push_back(n.Url());
    }
    sim->child_ = std::make_unique<Child>(argv, fs::temp_directory_path(), std::map<std::string, std::string>{}, log);
    const std::string marker = "listening on 127.0.0.1:";
    if (!WaitFor([&] { return ReadAll(log).find(marker) != std::string::npos; }, 10s)) {
      return common::Fail("the back-end simulator did not start: " + ReadAll(log));
    }
    std::string text = ReadAll(log);
    sim->port_ = std::stoi(text.substr(text.find(marker) + marker.size()));
    return sim;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  pid_t Pid() const { return child_->pid(); }

  json Get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200) return nullptr;
    return json::parse(res->body, nullptr, false);
  }
  // Attaches the boxes with these codes; the number attached.
  int Attach(const std::vector<std::string>& codes) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    json body = {{"activationCodes", codes}, {"store", "fleet shop"}};
    auto res = client.Post("/admin/attach", body.dump(), "application/json");
    if (!res || res->status != 200) return 0;
    json answer = json::parse(res->body, nullptr, false);
    return answer.is_object() ? static_cast<int>(answer["attached"].size()) : 0;
  }

 private:
  Simulator() = default;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// ---------------------------------------------------------------------------
// The boxes

struct Box {
  int Index = 0;
  fs::path Dir;
  std::unique_ptr<Child> Agent;
  std::string Id;
  std::string Code;
  bool Attached = false;
  int Node = -1;  // which node's connection string it got

  std::string MainQueue() const { return Id + "-main"; }
  std::string PrinterQueue() const {
    std::string id = kPrinterId;
    return Id + "-" + id.substr(0, 4) + "-" + id.substr(5, 4);
  }
  std::map<std::string, std::string> Config() const {
    std::map<std::string, std::string> values;
    std::istringstream in(ReadAll(Dir / "tillnex.conf"));
    for (std::string line; std::getline(in, line);) {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }
  std::string Log() const { return ReadAll(Dir / "agent.log"); }
};

class Fleet {
 public:
  Fleet(const Options& o, Simulator& sim, fs::path root) : o_(o), sim_(sim), root_(std::move(root)) {}
  ~Fleet() { StopAll(); }

  std::vector<std::unique_ptr<Box>>& boxes() { return boxes_; }

  // Starts agents up to n, enrols them and waits until both queues of every
  // box have a consumer (asked through `probe`).
  common::Status Grow(int n, QueueProbe& probe) {
    const auto began = Clock::now();
    const auto gap = std::chrono::microseconds(static_cast<long>(1e6 / std::max(0.1, o_.startRate)));
    const int from = static_cast<int>(boxes_.size());
    for (int i = from; i < n; ++i) {
      if (auto made = startBox(i); !made) return made;
      if (!Nap(std::chrono::duration_cast<std::chrono::milliseconds>(gap))) return common::Fail("interrupted");
      if (i % 10 == 9) attachRegistered();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60 + n / 2);
    while (!allAttached()) {
      attachRegistered();
      if (Clock::now() > deadline) return common::Fail(fmt::format("not every agent registered: {}", stuckBox()));
      if (!Nap(500ms)) return common::Fail("interrupted");
    }
    std::set<std::string> waiting;
    for (const auto& b : boxes_) {
      waiting.insert(b->MainQueue());
      waiting.insert(b->PrinterQueue());
    }
    const auto served = Clock::now() + std::chrono::seconds(90 + n / 2);
    while (!waiting.empty()) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto consumers = probe.Consumers(*it);
        it = consumers && *consumers > 0 ? waiting.erase(it) : std::next(it);
      }
      if (waiting.empty()) break;
      if (Clock::now() > served) {
        return common::Fail(fmt::format("{} queues not served, e.g. {}", waiting.size(), *waiting.begin()));
      }
      if (!Nap(500ms)) return common::Fail("interrupted");
    }
    std::fprintf(stderr, "tillnex-fleet: %d boxes enrolled and served (%.0f s)\n", n, Seconds(Clock::now() - began));
    return {};
  }

  // Every agent still running?
  int Running() {
    int n = 0;
    for (auto& b : boxes_) n += b->Agent && b->Agent->running() ? 1 : 0;
    return n;
  }

  void StopAll() {
    for (auto& b : boxes_) {
      if (b->Agent && b->Agent->running()) ::kill(b->Agent->pid(), SIGTERM);
    }
    for (auto& b : boxes_) {
      if (b->Agent) b->Agent->Stop(SIGTERM, 20s);
      b->Agent.reset();
    }
  }

 private:
  common::Status startBox(int i) {
    auto box = std::make_unique<Box>();
    box->Index = i;
    box->Dir = root_ / fmt::format("box-{:04d}", i);
    std::error_code ec;
    fs::create_directories(box->Dir, ec);
    if (ec) return common::Fail("cannot create " + box->Dir.string() + ": " + ec.message());
    WriteAll(box->Dir / ".env", "TILLNEX_CORE_API_URL=" + sim_.Url() + "\n");
    WriteAll(box->Dir / "allowed_peripherals.txt", std::string(kPrinterId) + "\n");
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"TILLNEX_FLEET_USB", std::string(kPrinterId) + " " + kPrinterName},
    };
    box->Agent = std::make_unique<Child>(std::vector<std::string>{o_.agent.string(), "-v"}, box->Dir, env,
                                         box->Dir / "agent.log");
    if (!box->Agent->started()) return common::Fail("cannot start the agent " + o_.agent.string());
    boxes_.push_back(std::move(box));
    return {};
  }

  void attachRegistered() {
    std::vector<std::string> codes;
    std::vector<Box*> pending;
    for (auto& b : boxes_) {
      if (b->Attached) continue;
      if (b->Code.empty()) {
        auto conf = b->Config();
        if (conf["TILLNEX_ACTIVATION_CODE"].empty() || conf["TILLNEX_TILLNEX_ID"].empty()) continue;
        b->Code = conf["TILLNEX_ACTIVATION_CODE"];
        b->Id = conf["TILLNEX_TILLNEX_ID"];
      }
      codes.push_back(b->Code);
      pending.push_back(b.get());
    }
    if (codes.empty()) return;
    if (sim_.Attach(codes) == static_cast<int>(codes.size())) {
      for (Box* b : pending) b->Attached = true;
    }
  }

  bool allAttached() const {
    return std::all_of(boxes_.begin(), boxes_.end(), [](const auto& b) { return b->Attached; });
  }

  std::string stuckBox() const {
    for (const auto& b : boxes_) {
      if (!b->Attached) {
        std::string log = b->Log();
        return b->Dir.string() + (b->Agent && b->Agent->running() ? " (running)" : " (ended)") + ", log tail: " +
               log.substr(log.size() > 600 ? log.size() - 600 : 0);
      }
    }
    return "none";
  }

  const Options& o_;
  Simulator& sim_;
  fs::path root_;
  std::vector<std::unique_ptr<Box>> boxes_;
};

// ---------------------------------------------------------------------------
// Requests

// Sends "version" to queues and collects the replies, on one connection with
// an exclusive reply queue. Single-threaded: Send and Collect are called from
// one thread.
class RequestLedger {
 public:
  struct Entry {
    std::string Queue;
    int Box = -1;
    Clock::time_point Sent;
    std::optional<Clock::time_point> Answered;
    std::string Reply;
  };

  static common::Result<std::unique_ptr<RequestLedger>> Open(const std::string& url) {
    auto session = AmqpSession::Open(url);
    if (!session) return std::unexpected(session.error());
    std::unique_ptr<RequestLedger> l(new RequestLedger());
    l->session_ = std::move(*session);
    auto queue = l->session_->DeclareReplyQueue();
    if (!queue) return std::unexpected(queue.error());
    l->replyQueue_ = *queue;
    if (auto ok = l->session_->Consume(l->replyQueue_, true, true); !ok) return std::unexpected(ok.error());
    return l;
  }

  common::Status Send(const std::string& queue, int box) {
    Message m;
    m.Body = "version";
    m.ReplyTo = replyQueue_;
    m.CorrelationId = std::to_string(entries_.size());
    entries_.push_back({queue, box, Clock::now(), std::nullopt, {}});
    return session_->Publish(queue, m);
  }

  // Takes the replies that arrive within `wait`.
  common::Status Collect(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return {};
      auto reply = session_->Next(left);
      if (!reply) {
        if (reply.error().text.find("time-out") != std::string::npos) return {};
        return std::unexpected(reply.error());
      }
      std::size_t i = 0;
      try {
        i = std::stoul(reply->CorrelationId);
      } catch (const std::exception&) {
        continue;
      }
      if (i < entries_.size() && !entries_[i].Answered) {
        entries_[i].Answered = Clock::now();
        entries_[i].Reply = reply->Body;
      }
    }
  }

  bool AllAnswered() const {
    return std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.Answered.has_value(); });
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  RequestLedger() = default;
  std::unique_ptr<AmqpSession> session_;
  std::string replyQueue_;
  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// The node's log: when it accepted AMQP connections (RabbitMQ logs each one
// with a microsecond time stamp), to see how the re-dials spread.

std::vector<double> AcceptTimes(const BrokerNode& node, double since, double until, const std::set<int>& skipPorts) {
  std::vector<double> times;
  std::ifstream in(node.Base / "log" / (node.Node() + ".log"));
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d+)([+-])(\d{2}):(\d{2}) .*accepting AMQP connection .*\(127\.0\.0\.1:(\d+) ->)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    double t = static_cast<double>(timegm(&tm));
    std::string frac = m[7];
    t += std::stod("0." + frac);
    int offset = (std::stoi(m[9]) * 60 + std::stoi(m[10])) * 60;
    t -= (m[8] == "+" ? offset : -offset);
    if (t >= since && t <= until && !skipPorts.contains(std::stoi(m[11]))) times.push_back(t);
  }
  return times;
}

json AcceptSpread(const std::vector<double>& times, double origin) {
  if (times.empty()) return {{"count", 0}};
  std::vector<double> offsets;
  for (double t : times) offsets.push_back(t - origin);
  std::map<long long, int> per100ms, perSecond;
  for (double t : times) {
    ++per100ms[static_cast<long long>(t * 10)];
    ++perSecond[static_cast<long long>(t)];
  }
  int max100 = 0, max1s = 0;
  for (const auto& [k, n] : per100ms) max100 = std::max(max100, n);
  for (const auto& [k, n] : perSecond) max1s = std::max(max1s, n);
  auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  return {{"count", times.size()},
          {"span_s", *hi - *lo},
          {"max_per_100ms", max100},
          {"max_per_s", max1s},
          {"after_node_up_s", SpreadJson(SpreadOf(offsets))}};
}

// ---------------------------------------------------------------------------
// The fleet run

struct AgentSample {
  std::optional<ProcCpu> Cpu;
};

common::Result<json> SteadyState(const Options& o, Fleet& fleet, Simulator& sim, const BrokerNode& node) {
  if (!Nap(std::chrono::seconds(o.settle))) return common::Fail("interrupted");
  auto beamPid = node.BeamPid();
  if (!beamPid) return common::Fail("the broker node is not running");
  auto churn0 = ReadChurn(node);
  if (!churn0) return std::unexpected(churn0.error());
  json sim0 = sim.Get("/admin/stats");
  const auto t0 = Clock::now();
  auto beam0 = ReadProcCpu(*beamPid);
  std::vector<std::optional<ProcCpu>> agents0;
  for (auto& b : fleet.boxes()) agents0.push_back(ReadProcCpu(b->Agent->pid()));

  CpuTrace trace;
  std::vector<double> beamRss;
  while (Clock::now() - t0 < std::chrono::seconds(o.window)) {
    if (auto cpu = ReadProcCpu(*beamPid)) trace.Add(Clock::now(), cpu->Own);
    if (auto rss = ReadRssKiB(*beamPid)) beamRss.push_back(static_cast<double>(*rss));
    if (!Nap(500ms)) return common::Fail("interrupted");
  }
  const auto t1 = Clock::now();
  auto beam1 = ReadProcCpu(*beamPid);
  std::vector<std::optional<ProcCpu>> agents1;
  for (auto& b : fleet.boxes()) agents1.push_back(ReadProcCpu(b->Agent->pid()));
  json sim1 = sim.Get("/admin/stats");
  const auto t1sim = Clock::now();
  auto churn1 = ReadChurn(node);
  if (!churn1) return std::unexpected(churn1.error());
  const double dt = Seconds(t1 - t0);

  std::vector<double> ownMs, allMs, rss, threads;
  for (std::size_t i = 0; i < fleet.boxes().size(); ++i) {
    const Box& b = *fleet.boxes()[i];
    if (agents0[i] && agents1[i]) {
      ownMs.push_back(1000.0 * (agents1[i]->Own - agents0[i]->Own) / dt);
      allMs.push_back(1000.0 * (agents1[i]->Own + agents1[i]->Children - agents0[i]->Own - agents0[i]->Children) / dt);
    }
    if (auto r = ReadRssKiB(b.Agent->pid())) rss.push_back(static_cast<double>(*r));
    if (auto t = ReadThreads(b.Agent->pid())) threads.push_back(*t);
  }
  auto open = ReadOpenCounts(node);
  auto memory = ReadNodeMemory(node);

  const double churnDt = Seconds(churn1->At - churn0->At);
  auto rate = [&](long long a, long long b) { return static_cast<double>(b - a) / churnDt; };
  json backend = nullptr;
  if (sim0.is_object() && sim1.is_object()) {
    const double simDt = Seconds(t1sim - t0);
    json byKind = json::object();
    for (auto it = sim1["byKind"].begin(); it != sim1["byKind"].end(); ++it) {
      long long before = sim0["byKind"].contains(it.key()) ? sim0["byKind"][it.key()].get<long long>() : 0;
      byKind[it.key()] = static_cast<double>(it.value().get<long long>() - before) / simDt;
    }
    backend = {{"requests_per_s",
                static_cast<double>(sim1["total"].get<long long>() - sim0["total"].get<long long>()) / simDt},
               {"by_kind_per_s", byKind}};
  }
  // Every state check asks the back-end once whether it is reachable, so the
  // reachability requests count the checks: the broker's work per check
  // holds even when a loaded machine stretches the checks' period.
  double checksPerSecond = 0;
  if (backend.is_object() && backend["by_kind_per_s"].contains("reachability")) {
    checksPerSecond = backend["by_kind_per_s"]["reachability"].get<double>();
  }
  const double opensPerSecond = rate(churn0->ChannelsOpened, churn1->ChannelsOpened);
  json out = {
      {"boxes", fleet.boxes().size()},
      {"agents_running", fleet.Running()},
      {"checks_per_s", checksPerSecond},
      {"check_period_s", checksPerSecond > 0 ? static_cast<double>(fleet.boxes().size()) / checksPerSecond : 0.0},
      {"channels_opened_per_check", checksPerSecond > 0 ? opensPerSecond / checksPerSecond : 0.0},
      {"window_s", dt},
      {"load_average", LoadAverage()},
      {"broker",
       {{"cpu_percent", beam0 && beam1 ? 100.0 * (beam1->Own - beam0->Own) / dt : 0.0},
        {"cpu_percent_peak_1s", trace.PeakPercent(t0)},
        {"rss_kib", SpreadJson(SpreadOf(beamRss))},
        {"node_memory_bytes", memory ? memory->Erlang : -1},
        {"node_memory_connections_bytes", memory ? memory->Connections : -1},
        {"node_memory_queues_bytes", memory ? memory->QueueProcesses : -1},
        {"connections", open ? open->Connections : -1},
        {"channels", open ? open->Channels : -1},
        {"channels_opened_per_s", opensPerSecond},
        {"channels_closed_per_s", rate(churn0->ChannelsClosed, churn1->ChannelsClosed)},
        {"connections_opened_per_s", rate(churn0->ConnectionsOpened, churn1->ConnectionsOpened)},
        {"queue_declarations_per_s", rate(churn0->QueuesDeclared, churn1->QueuesDeclared)}}},
      {"backend", backend},
      {"agents",
       {{"cpu_ms_per_s_own", SpreadJson(SpreadOf(ownMs))},
        {"cpu_ms_per_s_with_children", SpreadJson(SpreadOf(allMs))},
        {"rss_kib", SpreadJson(SpreadOf(rss))},
        {"threads", SpreadJson(SpreadOf(threads))}}},
  };
  return out;
}

common::Result<json> Storm(const Options& o, Fleet& fleet, const BrokerNode& node) {
  std::set<std::string> waiting;
  for (const auto& b : fleet.boxes()) {
    waiting.insert(b->MainQueue());
    waiting.insert(b->PrinterQueue());
  }
  const std::size_t queues = waiting.size();
  auto oldPid = node.BeamPid();
  if (!oldPid) return common::Fail("the broker node is not running");

  const double wallStart = WallNow();
  const auto t0 = Clock::now();
  std::atomic<bool> restarted{false};
  std::atomic<int> restartStatus{-1};
  std::thread restarter([&] {
    auto run = common::RunProcess({"bash", o.brokerScript.string(), "restart", node.Name, std::to_string(node.Port),
                                   std::to_string(node.DistPort), node.Base.string()},
                                  common::ChildOutput::kDiscard, std::chrono::seconds(240));
    restartStatus = run ? run->exit_status : -2;
    restarted = true;
  });

  QueueProbe probe(node.Url());
  CpuTrace trace;
  std::optional<Clock::time_point> down, up, lastServed;
  double wallUp = 0;
  std::vector<double> servedAfterUp;
  long long peakRss = 0;
  pid_t tracedPid = 0;
  double cpuBase = 0;  // CPU of the pids traced before the current one
  double lastCpu = 0;
  const auto deadline = t0 + std::chrono::seconds(300 + static_cast<long>(queues));
  bool ok = true;
  while (!gStop) {
    const auto now = Clock::now();
    if (!down && ::kill(*oldPid, 0) != 0) down = now;
    auto pid = node.BeamPid();
    if (down && pid && *pid != *oldPid) {
      if (*pid != tracedPid) {
        cpuBase = lastCpu;
        tracedPid = *pid;
      }
      if (auto cpu = ReadProcCpu(*pid)) {
        lastCpu = cpuBase + cpu->Own;
        trace.Add(now, lastCpu);
      }
      if (auto rss = ReadRssKiB(*pid)) peakRss = std::max(peakRss, static_cast<long long>(*rss));
    }
    if (down && !up) {
      (void)probe.Consumers(*waiting.begin());
      if (probe.Connected()) {
        up = Clock::now();
        wallUp = WallNow();
      }
    }
    if (up) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        auto consumers = probe.Consumers(*it);
        if (consumers && *consumers > 0) {
          lastServed = Clock::now();
          servedAfterUp.push_back(Seconds(*lastServed - *up));
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (waiting.empty() && lastServed && now - *lastServed > 5s) break;
    if (now > deadline) {
      ok = false;
      break;
    }
    Nap(200ms);
  }
  restarter.join();
  if (gStop) return common::Fail("interrupted");
  if (restartStatus != 0) return common::Fail(fmt::format("restarting the node failed ({})", restartStatus.load()));

  const std::set<int> probePorts = probe.Ports();
  const long probeChannels = probe.ChannelsOpened();
  probe.Close();
  auto churn = ReadChurn(node);  // the node is new: its counters are the storm's
  // The agents' connections (the probe's left out).
  auto accepts = AcceptTimes(node, wallStart, WallNow(), probePorts);
  // A settled fleet after the storm: what stays open, and whether every box
  // queue answers.
  Nap(10s);
  auto open = ReadOpenCounts(node);
  int answered = 0;
  if (auto ledger = RequestLedger::Open(node.Url())) {
    for (const auto& b : fleet.boxes()) (void)(*ledger)->Send(b->MainQueue(), b->Index);
    const auto until = Clock::now() + 15s;
    while (!(*ledger)->AllAnswered() && Clock::now() < until) (void)(*ledger)->Collect(500ms);
    for (const auto& e : (*ledger)->entries()) answered += e.Answered && e.Reply == "v0.2.0\n" ? 1 : 0;
  }
  json out = {
      {"queues", queues},
      {"load_average", LoadAverage()},
      {"all_served", ok && waiting.empty()},
      {"queues_not_served", waiting.size()},
      {"node_down_after_s", down ? Seconds(*down - t0) : -1.0},
      {"node_up_after_s", up ? Seconds(*up - t0) : -1.0},
      {"served_after_node_up_s", SpreadJson(SpreadOf(servedAfterUp))},
      {"last_served_after_restart_began_s", lastServed ? Seconds(*lastServed - t0) : -1.0},
      {"broker_cpu_percent_peak_1s", up ? trace.PeakPercent(*up) : 0.0},
      {"broker_cpu_percent_mean_up_to_last_served", up && lastServed ? trace.MeanPercent(*up, *lastServed) : 0.0},
      {"broker_rss_kib_peak", peakRss},
      {"connections_accepted", AcceptSpread(accepts, wallUp)},
      {"connections_opened", churn ? churn->ConnectionsOpened - static_cast<long long>(probePorts.size()) : -1},
      {"channels_opened", churn ? churn->ChannelsOpened - probeChannels : -1},
      {"channels_closed", churn ? churn->ChannelsClosed - probeChannels : -1},
      {"after",
       {{"connections", open ? open->Connections : -1},
        {"channels", open ? open->Channels : -1},
        {"box_queues_answering", answered},
        {"agents_running", fleet.Running()}}},
  };
  return out;
}

void PrintFleetTable(const json& r) {
  std::printf("\n== Fleet: steady state%s ==\n",
              r["label"].get<std::string>().empty() ? "" : (" (" + r["label"].get<std::string>() + ")").c_str());
  std::printf("%6s %8s %9s %8s %6s %6s %9s %9s %9s %8s %9s %12s %12s %10s %5s\n", "boxes", "brk CPU%", "brk peak%",
              "brk MiB", "conns", "chans", "ch open/s", "ch clos/s", "backend/s", "period s", "opens/chk",
              "agent ms/s", "+children", "agent RSS", "load");
  for (const json& s : r["sizes"]) {
    const json& st = s["steady"];
    const json& b = st["broker"];
    const json& a = st["agents"];
    std::printf("%6d %8.1f %9.1f %8.1f %6ld %6ld %9.2f %9.2f %9.2f %8.2f %9.2f %5.2f/%5.2f %5.2f/%5.2f %5.1f/%4.1f %5.1f\n",
                st["boxes"].get<int>(), b["cpu_percent"].get<double>(), b["cpu_percent_peak_1s"].get<double>(),
                b["rss_kib"]["max"].get<double>() / 1024.0, b["connections"].get<long>(), b["channels"].get<long>(),
                b["channels_opened_per_s"].get<double>(), b["channels_closed_per_s"].get<double>(),
                st["backend"].is_object() ? st["backend"]["requests_per_s"].get<double>() : -1.0,
                st.value("check_period_s", 0.0), st.value("channels_opened_per_check", 0.0),
                a["cpu_ms_per_s_own"]["mean"].get<double>(), a["cpu_ms_per_s_own"]["max"].get<double>(),
                a["cpu_ms_per_s_with_children"]["mean"].get<double>(),
                a["cpu_ms_per_s_with_children"]["max"].get<double>(), a["rss_kib"]["mean"].get<double>() / 1024.0,
                a["rss_kib"]["max"].get<double>() / 1024.0, st.value("load_average", -1.0));
  }
  std::printf("(brk: the broker's Erlang VM, MiB its RSS; period: each agent's check period, from the\n"
              " back-end's reachability requests (one per check); opens/chk: channels opened per check;\n"
              " agent ms/s: CPU ms per second per agent, mean/max; +children: with its lsusb/bash/sed\n"
              " children; agent RSS: MiB mean/max; load: the machine's 1-minute load average at the end of\n"
              " the window, the machine being shared)\n");
  bool storms = false;
  for (const json& s : r["sizes"]) storms = storms || s.contains("storm");
  if (!storms) return;
  std::printf("\n== Fleet: reconnect storm (node restarted) ==\n");
  std::printf("%6s %7s %7s %10s %10s %9s %9s %12s %15s %9s %8s %9s\n", "boxes", "down s", "up s", "served med",
              "served max", "brk peak%", "brk mean%", "peak RSS MiB", "dials first/last", "max/100ms", "ch opened",
              "answered");
  for (const json& s : r["sizes"]) {
    if (!s.contains("storm")) continue;
    const json& st = s["storm"];
    if (!st.contains("queues")) {
      std::printf("%6d  failed: %s\n", s["steady"]["boxes"].get<int>(), st.value("error", "").c_str());
      continue;
    }
    const json& acc = st["connections_accepted"];
    const json none = {{"min", 0.0}, {"max", 0.0}};
    const json& off = acc.contains("after_node_up_s") ? acc["after_node_up_s"] : none;
    std::printf("%6d %7.1f %7.1f %10.2f %10.2f %9.1f %9.1f %12.1f %7.2f/%-7.2f %9d %8lld %5d/%-3d%s\n",
                s["steady"]["boxes"].get<int>(), st["node_down_after_s"].get<double>(),
                st["node_up_after_s"].get<double>(), st["served_after_node_up_s"]["median"].get<double>(),
                st["served_after_node_up_s"]["max"].get<double>(), st["broker_cpu_percent_peak_1s"].get<double>(),
                st["broker_cpu_percent_mean_up_to_last_served"].get<double>(),
                static_cast<double>(st["broker_rss_kib_peak"].get<long long>()) / 1024.0, off["min"].get<double>(),
                off["max"].get<double>(), acc.value("max_per_100ms", 0), st["channels_opened"].get<long long>(),
                st["after"]["box_queues_answering"].get<int>(), s["steady"]["boxes"].get<int>(),
                st["all_served"].get<bool>() ? "" : "  NOT ALL SERVED");
  }
  std::printf("(down/up: seconds from the restart's start until the old VM was gone / the new node took AMQP;\n"
              " served: seconds after the node took AMQP until a queue had its consumer again, median and last;\n"
              " dials: the agents' connections as the node's log shows them, s after it took AMQP, and the most\n"
              " in one 100 ms; ch opened: channels the agents opened from the restart until 5 s after the last\n"
              " queue was served; answered: box queues that answered \"version\" 10 s after the storm)\n");
}

int FleetRun(const Options& o) {
  const BrokerNode& node = o.nodes.front();
  fs::create_directories(o.work / "bin");
  std::error_code ec;
  fs::copy_file(o.lsusb, o.work / "bin" / "lsusb", fs::copy_options::overwrite_existing, ec);
  fs::path truth = fs::exists("/usr/bin/true") ? fs::path("/usr/bin/true") : fs::path("/bin/true");
  fs::create_symlink(truth, o.work / "bin" / "lpr", ec);
  auto sim = Simulator::Start(o, o.work / "simulator.log");
  if (!sim) {
    std::fprintf(stderr, "tillnex-fleet: %s\n", sim.error().text.c_str());
    return 1;
  }
  json results = {{"label", o.label}, {"agent", fs::absolute(o.agent).string()}, {"node", node.Node()},
                  {"window_s", o.window}, {"sizes", json::array()}};
  Fleet fleet(o, **sim, o.work);
  QueueProbe probe(node.Url());
  int status = 0;
  for (int n : o.sizes) {
    std::fprintf(stderr, "tillnex-fleet: growing to %d boxes\n", n);
    if (auto grown = fleet.Grow(n, probe); !grown) {
      std::fprintf(stderr, "tillnex-fleet: %s\n", grown.error().text.c_str());
      results["stopped"] = {{"boxes", n}, {"reason", grown.error().text}};
      status = 1;
      break;
    }
    probe.Close();  // the broker's counts are the fleet's alone
    std::fprintf(stderr, "tillnex-fleet: steady state, %d s window\n", o.window);
    auto steady = SteadyState(o, fleet, **sim, node);
    if (!steady) {
      std::fprintf(stderr, "tillnex-fleet: %s\n", steady.error().text.c_str());
      status = 1;
      break;
    }
    json size = {{"steady", *steady}};
    if (o.storm) {
      std::fprintf(stderr, "tillnex-fleet: reconnect storm\n");
      auto storm = Storm(o, fleet, node);
      size["storm"] = storm ? *storm : json{{"error", storm.error().text}};
      if (!storm) std::fprintf(stderr, "tillnex-fleet: storm: %s\n", storm.error().text.c_str());
    }
    results["sizes"].push_back(size);
    std::ofstream(o.json) << results.dump(2) << "\n";
    if (gStop) break;
  }
  fleet.StopAll();
  if (!results["sizes"].empty()) PrintFleetTable(results);
  std::ofstream(o.json) << results.dump(2) << "\n";
  std::printf("\nfigures written to %s\n", o.json.c_str());
  return gStop ? 130 : status;
}

// ---------------------------------------------------------------------------
// The cluster run

// A log line with its numbers and queue names blanked, so that the lines of
// many boxes group by what they say.
std::string LineShape(const std::string& line) {
  std::string text = line.size() > 20 ? line.substr(20) : line;  // drop the date and time
  static const std::regex digits(R"([0-9]+)");
  return std::regex_replace(text, digits, "N");
}

int ClusterRun(const Options& o) {
  if (o.nodes.size() < 2) {
    std::fprintf(stderr, "tillnex-fleet: the cluster run needs at least two --node\n");
    return 2;
  }
  fs::create_directories(o.work / "bin");
  std::error_code ec;
  fs::copy_file(o.lsusb, o.work / "bin" / "lsusb", fs::copy_options::overwrite_existing, ec);
  fs::create_symlink(fs::exists("/usr/bin/true") ? "/usr/bin/true" : "/bin/true", o.work / "bin" / "lpr", ec);
  auto sim = Simulator::Start(o, o.work / "simulator.log");
  if (!sim) {
    std::fprintf(stderr, "tillnex-fleet: %s\n", sim.error().text.c_str());
    return 1;
  }
  const BrokerNode& steady = o.nodes.front();  // requester and probe: never stopped
  const std::size_t victimIndex = 1;
  const BrokerNode& victim = o.nodes[victimIndex];
  Fleet fleet(o, **sim, o.work);
  QueueProbe probe(steady.Url());
  const int n = o.sizes.front();
  if (auto grown = fleet.Grow(n, probe); !grown) {
    std::fprintf(stderr, "tillnex-fleet: %s\n", grown.error().text.c_str());
    return 1;
  }
  // Which node each box got, from the simulator's records.
  json boxes = (*sim)->Get("/admin/boxes");
  std::map<std::string, int> nodeOfId;
  for (const json& b : boxes) {
    for (std::size_t i = 0; i < o.nodes.size(); ++i) {
      if (b["connectionString"] == o.nodes[i].Url()) nodeOfId[std::to_string(b["tillnexId"].get<long long>())] = static_cast<int>(i);
    }
  }
  for (auto& b : fleet.boxes()) b->Node = nodeOfId.count(b->Id) ? nodeOfId[b->Id] : -1;

  auto ledger = RequestLedger::Open(steady.Url());
  if (!ledger) {
    std::fprintf(stderr, "tillnex-fleet: requester: %s\n", ledger.error().text.c_str());
    return 1;
  }
  // One request to the next box every period / n.
  const auto gap = std::chrono::microseconds(static_cast<long>(1000.0 * o.requestPeriodMs / std::max(1, n)));
  std::size_t next = 0;
  auto nextSend = Clock::now();
  std::vector<std::size_t> logSizeBefore;
  auto traffic = [&](std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!gStop && Clock::now() < until) {
      if (Clock::now() >= nextSend) {
        const Box& b = *fleet.boxes()[next++ % fleet.boxes().size()];
        (void)(*ledger)->Send(b.MainQueue(), b.Index);
        nextSend += gap;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextSend, until) - Clock::now());
      (void)(*ledger)->Collect(std::max(wait, 1ms));
    }
  };

  std::fprintf(stderr, "tillnex-fleet: %d boxes served; requests every %d ms per box\n", n, o.requestPeriodMs);
  traffic(20s);
  for (auto& b : fleet.boxes()) logSizeBefore.push_back(b->Log().size());

  // Stop the node; keep the traffic going meanwhile.
  const auto tStop = Clock::now();
  auto victimPid = victim.BeamPid();
  std::atomic<bool> halted{false};
  std::thread halter([&] {
    (void)common::RunProcess({"bash", o.brokerScript.string(), "halt", victim.Name, std::to_string(victim.Port),
                              std::to_string(victim.DistPort), victim.Base.string()},
                             common::ChildOutput::kDiscard, std::chrono::seconds(120));
    halted = true;
  });
  while (!halted && !gStop) traffic(200ms);
  halter.join();
  const auto tGone = Clock::now();
  std::fprintf(stderr, "tillnex-fleet: node %s down (%.1f s); %d s outage\n", victim.Node().c_str(),
               Seconds(tGone - tStop), o.outage);
  traffic(std::chrono::seconds(o.outage));
  const auto tStart = Clock::now();
  std::atomic<bool> started{false};
  std::atomic<int> startStatus{-1};
  std::thread starter([&] {
    auto run = common::RunProcess({"bash", o.brokerScript.string(), "start", victim.Name, std::to_string(victim.Port),
                                   std::to_string(victim.DistPort), victim.Base.string()},
                                  common::ChildOutput::kDiscard, std::chrono::seconds(240));
    startStatus = run ? run->exit_status : -2;
    started = true;
  });
  // Until every queue of the victim's boxes has its consumer again.
  std::map<std::string, Clock::time_point> servedAt;
  std::optional<Clock::time_point> tUp;
  const auto deadline = tStart + 300s;
  for (;;) {
    traffic(200ms);
    if (gStop || Clock::now() > deadline) break;
    if (!tUp && victim.BeamPid() && victim.BeamPid() != victimPid) {
      QueueProbe direct(victim.Url());
      (void)direct.Consumers("amq.probe-none");
      if (direct.Connected()) tUp = Clock::now();
    }
    bool all = true;
    for (auto& b : fleet.boxes()) {
      if (b->Node != static_cast<int>(victimIndex)) continue;
      for (const std::string& q : {b->MainQueue(), b->PrinterQueue()}) {
        if (servedAt.count(q)) continue;
        auto consumers = probe.Consumers(q);
        if (consumers && *consumers > 0) {
          servedAt[q] = Clock::now();
        } else {
          all = false;
        }
      }
    }
    if (all && started) break;
  }
  starter.join();
  const auto tAllServed = Clock::now();
  std::fprintf(stderr, "tillnex-fleet: node back (start %.1f s); every queue served %.1f s after the start\n",
               tUp ? Seconds(*tUp - tStart) : -1.0, Seconds(tAllServed - tStart));
  traffic(20s);
  // Late replies.
  for (int i = 0; i < 15 && !(*ledger)->AllAnswered(); ++i) (void)(*ledger)->Collect(1s);

  // What the requests saw, by the box's node and the phase they were sent in.
  struct Tally {
    int Sent = 0, Answered = 0, Lost = 0, Slow = 0;
  };
  auto phaseOf = [&](Clock::time_point t) {
    if (t < tStop) return std::string("before the stop");
    if (t < tStart) return std::string("node down");
    if (t < tAllServed) return std::string("node starting, until served");
    return std::string("after");
  };
  std::map<std::string, std::map<std::string, Tally>> tally;  // group -> phase -> tally
  std::map<int, std::optional<Clock::time_point>> firstAnswerAfterStart;
  for (const auto& e : (*ledger)->entries()) {
    const Box& b = *fleet.boxes()[static_cast<std::size_t>(e.Box)];
    const std::string group = b.Node == static_cast<int>(victimIndex) ? "boxes on the stopped node"
                                                                       : "boxes on the other nodes";
    Tally& t = tally[group][phaseOf(e.Sent)];
    ++t.Sent;
    if (e.Answered) {
      ++t.Answered;
      if (*e.Answered - e.Sent > 5s) ++t.Slow;
      if (b.Node == static_cast<int>(victimIndex) && e.Sent >= tStart &&
          (!firstAnswerAfterStart[b.Index] || e.Sent < *firstAnswerAfterStart[b.Index])) {
        firstAnswerAfterStart[b.Index] = e.Sent;
      }
    } else {
      ++t.Lost;
    }
  }
  json requests = json::object();
  for (const auto& [group, phases] : tally) {
    for (const auto& [phase, t] : phases) {
      requests[group][phase] = {{"sent", t.Sent}, {"answered", t.Answered}, {"lost", t.Lost}, {"slower_than_5s", t.Slow}};
    }
  }
  // Per box on the stopped node: when both queues had a consumer again, and
  // the first request (sent after the start) that was answered.
  std::vector<double> served, answered;
  std::map<std::string, int> shapes;  // what those boxes logged from the stop on
  std::map<std::string, int> shapesElsewhere;
  for (auto& b : fleet.boxes()) {
    std::string log = b->Log();
    std::string since = log.substr(std::min(log.size(), logSizeBefore[static_cast<std::size_t>(b->Index)]));
    std::istringstream in(since);
    auto& into = b->Node == static_cast<int>(victimIndex) ? shapes : shapesElsewhere;
    for (std::string line; std::getline(in, line);) {
      if (line.find("version") != std::string::npos && line.size() < 30) continue;  // the request lines
      ++into[LineShape(line)];
    }
    if (b->Node != static_cast<int>(victimIndex)) continue;
    auto a = servedAt.find(b->MainQueue()), p = servedAt.find(b->PrinterQueue());
    if (a != servedAt.end() && p != servedAt.end()) served.push_back(Seconds(std::max(a->second, p->second) - tStart));
    if (firstAnswerAfterStart[b->Index]) answered.push_back(Seconds(*firstAnswerAfterStart[b->Index] - tStart));
  }
  probe.Close();
  auto open = ReadOpenCounts(steady);
  if (open) {  // the requester's own connection and channel left out
    open->Connections -= 1;
    open->Channels -= 1;
  }
  json out = {
      {"label", o.label},
      {"load_average_at_end", LoadAverage()},
      {"boxes", n},
      {"nodes", o.nodes.size()},
      {"stopped_node", victim.Node()},
      {"boxes_on_stopped_node", std::count_if(fleet.boxes().begin(), fleet.boxes().end(),
                                              [&](const auto& b) { return b->Node == static_cast<int>(victimIndex); })},
      {"outage_s", o.outage},
      {"node_stop_took_s", Seconds(tGone - tStop)},
      {"node_up_after_start_s", tUp ? Seconds(*tUp - tStart) : -1.0},
      {"served_after_start_s", SpreadJson(SpreadOf(served))},
      {"first_answered_request_sent_after_start_s", SpreadJson(SpreadOf(answered))},
      {"requests", requests},
      {"log_lines_of_boxes_on_stopped_node", shapes},
      {"log_lines_of_other_boxes", shapesElsewhere},
      {"after", {{"connections", open ? open->Connections : -1}, {"channels", open ? open->Channels : -1},
                 {"agents_running", fleet.Running()}}},
  };
  fleet.StopAll();
  std::ofstream(o.json) << out.dump(2) << "\n";

  std::printf("\n== Cluster: %d boxes on %zu nodes, %s stopped for %d s%s ==\n", n, o.nodes.size(),
              victim.Node().c_str(), o.outage, o.label.empty() ? "" : (" (" + o.label + ")").c_str());
  std::printf("boxes on the stopped node: %ld; node took AMQP %.1f s after its start began\n",
              out["boxes_on_stopped_node"].get<long>(), out["node_up_after_start_s"].get<double>());
  const json& s = out["served_after_start_s"];
  std::printf("both queues served again, s after the start began: min %.1f, median %.1f, max %.1f (%d boxes)\n",
              s["min"].get<double>(), s["median"].get<double>(), s["max"].get<double>(), s["count"].get<int>());
  const json& fa = out["first_answered_request_sent_after_start_s"];
  std::printf("first answered request, sent s after the start began: median %.1f, max %.1f\n",
              fa["median"].get<double>(), fa["max"].get<double>());
  std::printf("%-28s %-30s %6s %9s %6s %8s\n", "requests to", "sent while", "sent", "answered", "lost", ">5 s");
  for (auto g = requests.begin(); g != requests.end(); ++g) {
    for (auto p = g.value().begin(); p != g.value().end(); ++p) {
      std::printf("%-28s %-30s %6d %9d %6d %8d\n", g.key().c_str(), p.key().c_str(), p.value()["sent"].get<int>(),
                  p.value()["answered"].get<int>(), p.value()["lost"].get<int>(), p.value()["slower_than_5s"].get<int>());
    }
  }
  std::printf("what the boxes on the stopped node logged from the stop on (lines, numbers as N):\n");
  for (const auto& [shape, count] : shapes) std::printf("  %5d  %s\n", count, shape.c_str());
  if (shapes.empty()) std::printf("  (nothing)\n");
  std::printf("the other boxes logged %zu kinds of line meanwhile\n", shapesElsewhere.size());
  std::printf("after: the agents hold %ld connections and %ld channels on the cluster\n", out["after"]["connections"].get<long>(),
              out["after"]["channels"].get<long>());
  std::printf("\nfigures written to %s\n", o.json.c_str());
  return startStatus == 0 ? 0 : 1;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  const fs::path build = TILLNEX_BENCH_BINARY_DIR;
  const fs::path source = TILLNEX_BENCH_SOURCE_DIR;
  o.agent = build / "tillnex";
  o.simulator = build / "tools" / "backend_sim" / "tillnex-backend-sim";
  o.lsusb = build / "bench" / "tillnex-fleet-lsusb";
  o.brokerScript = source / "scripts" / "private-broker.sh";
  o.work = fmt::format("/tmp/tillnex-fleet-{}", ::getpid());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--no-storm") {
      o.storm = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if ((v = value())) {
      try {
        if (a == "--mode" && (*v == "fleet" || *v == "cluster")) o.mode = *v;
        else if (a == "--node" && BrokerNode::Parse(*v)) o.nodes.push_back(*BrokerNode::Parse(*v));
        else if (a == "--boxes") {
          o.sizes.clear();
          std::istringstream in(*v);
          for (std::string part; std::getline(in, part, ',');) o.sizes.push_back(std::stoi(part));
        } else if (a == "--window") o.window = std::stoi(*v);
        else if (a == "--settle") o.settle = std::stoi(*v);
        else if (a == "--start-rate") o.startRate = std::stod(*v);
        else if (a == "--outage") o.outage = std::stoi(*v);
        else if (a == "--request-period-ms") o.requestPeriodMs = std::stoi(*v);
        else if (a == "--agent") o.agent = *v;
        else if (a == "--label") o.label = *v;
        else if (a == "--work") o.work = *v;
        else if (a == "--json") o.json = *v;
        else {
          std::fprintf(stderr, "bad option %s %s\n%s", a.c_str(), v->c_str(), kUsage);
          return std::nullopt;
        }
      } catch (const std::exception&) {
        std::fprintf(stderr, "bad value for %s: %s\n", a.c_str(), v->c_str());
        return std::nullopt;
      }
    } else {
      std::fprintf(stderr, "option %s needs a value\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  if (o.nodes.empty()) {
    std::fprintf(stderr, "at least one --node is needed (scripts/fleet.sh starts them)\n");
    return std::nullopt;
  }
  if (o.sizes.empty() || *std::min_element(o.sizes.begin(), o.sizes.end()) < 1) {
    std::fprintf(stderr, "--boxes needs sizes of at least 1\n");
    return std::nullopt;
  }
  std::sort(o.sizes.begin(), o.sizes.end());
  return o;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  auto options = ParseArgs(argc, argv);
  if (!options) return 2;
  int status = options->mode == "cluster" ? ClusterRun(*options) : FleetRun(*options);
  if (!options->keep) {
    std::error_code ec;
    std::filesystem::remove_all(options->work, ec);
  }
  return status;
}
