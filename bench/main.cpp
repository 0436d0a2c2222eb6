// tillnex-bench: the agent's benchmark suite. Every figure is measured beside
// its baseline in the same run and reported as a ratio, since the machines
// it runs on are shared and noisy. Prints a table and writes the same
// figures as JSON. See bench/README.md for what each figure means.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "check_cost.h"
#include "child.h"
#include "latency.h"
#include "proc_stats.h"
#include "rig.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Options {
  Paths paths;
  int requests = 2000;
  int warmup = 200;
  int footprintRequests = 10000;
  int checks = 5;
  bool leakCheck = true;
  bool stateChecks = true;
  bool keep = false;
  std::string printConfirmation;  // TILLNEX_PRINT_CONFIRMATION for the agents; empty: unset
  fs::path jsonOut;
};

constexpr const char* kUsage = R"(Usage: tillnex-bench [options]

Runs the agent's benchmarks against the test broker and the back-end
simulator, prints a table and writes the figures as JSON.

Options:
  --agent PATH          the tillnex binary (default: the build's)
  --simulator PATH      tillnex-backend-sim (default: the build's)
  --amqp-url URL        the broker (default $TILLNEX_TEST_AMQP_URL or
                        amqp://guest:guest@127.0.0.1:5673/)
  --requests N          measured round trips per target (default 2000)
  --warmup N            unrecorded round trips per target first (default 200)
  --footprint-requests N  agent requests before the last footprint (default 10000)
  --checks N            state checks measured per device count (default 5)
  --print-confirmation WORD  TILLNEX_PRINT_CONFIRMATION of the agents
                        ("completed", the default, or "accepted")
  --no-leak-check       skip the valgrind run
  --no-state-check      skip the state-check figures (round trip and
                        footprint only)
  --keep                keep the agents' working directories under /tmp
  --json PATH           where to write the figures (default bench-results.json)
)";

// The bench printer's USB ids: the product id from the process id, so that
// its print queue (named after the ids, machine-wide) is this run's alone.
const std::string kPrinterId = fmt::format("1fc9:{:04x}", 0x1000 + ::getpid() % 0xf000);
const std::string kVersionReply = "v0.2.0\n";

std::string ListeningQueue(const std::string& id, const std::string& vidPid) {
  return id + "-" + vidPid.substr(0, 4) + "-" + vidPid.substr(5, 4);
}

json FootprintJson(const std::string& stage, long long requests, const Footprint& f) {
  return {{"stage", stage},         {"agent_requests", requests}, {"rss_kib", f.RssKiB},
          {"rss_anon_kib", f.RssAnonKiB}, {"rss_file_kib", f.RssFileKiB}, {"hwm_kib", f.HwmKiB}, {"pss_kib", f.PssKiB},
          {"threads", f.Threads},   {"open_fds", f.OpenFds}};
}

json SummaryJson(const Summary& s, const Target& t) {
  const double n = s.Count > 0 ? static_cast<double>(s.Count) : 1.0;
  return {{"count", s.Count},
          {"median_us", s.MedianUs},
          {"p99_us", s.P99Us},
          {"mean_us", s.MeanUs},
          {"requests_per_s", s.PerSecond},
          {"server_cpu_us_per_request", t.CpuMicros / n},
          {"server_switches_per_request", static_cast<double>(t.Switches) / n}};
}

// Deletes the durable queues that a run left on the broker.
void DeleteQueues(const std::string& url, const std::vector<std::string>& queues) {
  auto session = AmqpSession::Open(url);
  if (!session) return;
  for (const auto& q : queues) (void)(*session)->DeleteQueue(q);
}

long long NextBoxId() { return 8'000'000'000LL + static_cast<long long>(::getpid() % 100000) * 1000; }

// Round trip and footprint: an agent with one printer on its bus, the
// baseline responder beside it, one requester for all three queues.
common::Status RoundTripRun(const Options& o, BackendSim& sim, json& out) {
  auto made = AgentBox::Create(o.paths, sim.url(), o.keep);
  if (!made) return std::unexpected(made.error());
  AgentBox& box = **made;
  box.SetUsbBus({{kPrinterId, "Bench Receipt Printer"}});
  if (auto q = box.AddPrintQueue(kPrinterId); !q) return q;
  if (!o.printConfirmation.empty()) box.AddToEnv("TILLNEX_PRINT_CONFIRMATION", o.printConfirmation);

  const std::string baselineQueue = fmt::format("bench-baseline-{}", ::getpid());
  Child responder({o.paths.Responder.string(), o.paths.AmqpUrl, baselineQueue}, box.dir(), {},
                  box.dir() / "responder.log");
  if (!WaitFor([&] { return ReadAll(box.dir() / "responder.log").find("ready") != std::string::npos; }, 15s)) {
    return common::Fail("the baseline responder did not start: " + ReadAll(box.dir() / "responder.log"));
  }

  json footprints = json::array();
  long long agentRequests = 0;
  auto sample = [&](const std::string& stage) {
    if (auto f = ReadFootprint(box.pid())) footprints.push_back(FootprintJson(stage, agentRequests, *f));
  };
  box.Start();
  auto id = Enrol(box, sim, [&] { sample("after start (registered, waiting for attachment)"); }, 60s);
  if (!id) return std::unexpected(id.error());
  const std::string printerQueue = ListeningQueue(*id, kPrinterId);
  if (!box.WaitForLog("Open queue: " + printerQueue, 30s)) {
    return common::Fail("the agent did not serve the printer's queue:\n" + box.Log());
  }
  sample("after enrolment (own queue and printer served)");

  auto requester = Requester::Open(o.paths.AmqpUrl);
  if (!requester) return std::unexpected(requester.error());
  Requester& r = **requester;
  Target baseline("baseline responder", baselineQueue, "version", kVersionReply);
  Target version("agent version", *id + "-main", "version", kVersionReply);
  Target print("agent print job", printerQueue, "bench receipt line\n", "OK");
  std::vector<Target*> targets{&baseline, &version, &print};

  for (Target* t : targets) {
    if (auto ok = r.Run(*t, o.warmup, false); !ok) return ok;
  }
  agentRequests += 2LL * o.warmup;
  // Interleaved blocks, the order turning each round, so that a noisy spell
  // of the machine falls on every target alike.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      Target* t = targets[(round + i) % 3];
      int n = o.requests / kRounds + (round < o.requests % kRounds ? 1 : 0);
      const pid_t server = t == &baseline ? responder.pid() : box.pid();
      const auto cpu0 = ProcessCpu(server);
      const Switches sw0 = ContextSwitches(server);
      if (auto ok = r.Run(*t, n, true); !ok) return ok;
      const auto cpu1 = ProcessCpu(server);
      const Switches sw1 = ContextSwitches(server);
      if (cpu0 && cpu1) t->CpuMicros += std::chrono::duration<double, std::micro>(*cpu1 - *cpu0).count();
      t->Switches += sw1.Voluntary + sw1.Involuntary - sw0.Voluntary - sw0.Involuntary;
      if (t != &baseline) agentRequests += n;
    }
  }
  sample("after the round trips");
  // Up to the footprint's request count with "version", sampled on the way.
  const long long step = 2000;
  while (agentRequests < o.footprintRequests) {
    long long n = std::min(step - agentRequests % step, o.footprintRequests - agentRequests);
    if (auto ok = r.Run(version, static_cast<int>(n), false); !ok) return ok;
    agentRequests += n;
    if (agentRequests % step == 0 || agentRequests == o.footprintRequests) {
      sample(fmt::format("after {} requests", agentRequests));
    }
  }
  int status = box.Stop(SIGTERM);

  Summary b = Summarise(baseline.Micros), v = Summarise(version.Micros), p = Summarise(print.Micros);
  out["round_trip"] = {
      {"baseline", SummaryJson(b, baseline)},
      {"agent_version", SummaryJson(v, version)},
      {"agent_print", SummaryJson(p, print)},
      {"wrong_replies", baseline.Wrong + version.Wrong + print.Wrong},
      {"version_median_ratio", v.MedianUs / b.MedianUs},
      {"version_p99_ratio", v.P99Us / b.P99Us},
      {"version_throughput_ratio", v.PerSecond / b.PerSecond},
      {"print_median_ratio_to_version", p.MedianUs / v.MedianUs},
      {"print_overhead_median_us", p.MedianUs - v.MedianUs},
      {"print_overhead_mean_us", p.MeanUs - v.MeanUs},
  };
  out["footprint"] = footprints;
  out["footprint_exit_status"] = status;
  if (auto f = ReadFootprint(responder.pid())) {
    out["baseline_responder_rss_kib"] = f->RssKiB;
    out["baseline_responder_pss_kib"] = f->PssKiB;
  }
  responder.Stop(SIGTERM);
  DeleteQueues(o.paths.AmqpUrl, {baselineQueue, *id + "-main", printerQueue});
  return {};
}

long ValgrindBytes(const std::string& log, const std::string& kind) {
  std::smatch m;
  std::regex re(kind + R"(: ([0-9,]+) bytes)");
  if (!std::regex_search(log, m, re)) return 0;
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stol(digits);
}

// The same agent under valgrind's leak checker: enrolment, requests on both
// queues, shutdown by signal.
common::Status LeakRun(const Options& o, BackendSim& sim, json& out) {
  auto made = AgentBox::Create(o.paths, sim.url(), o.keep);
  if (!made) return std::unexpected(made.error());
  AgentBox& box = **made;
  box.SetUsbBus({{kPrinterId, "Bench Receipt Printer"}});
  if (auto q = box.AddPrintQueue(kPrinterId); !q) return q;
  if (!o.printConfirmation.empty()) box.AddToEnv("TILLNEX_PRINT_CONFIRMATION", o.printConfirmation);
  const fs::path log = box.dir() / "valgrind.log";
  box.Start({"valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible", "--num-callers=30",
             "--log-file=" + log.string()});
  auto id = Enrol(box, sim, nullptr, 120s);
  if (!id) return std::unexpected(id.error());
  const std::string printerQueue = ListeningQueue(*id, kPrinterId);
  if (!box.WaitForLog("Open queue: " + printerQueue, 60s)) {
    return common::Fail("the agent under valgrind did not serve the printer's queue:\n" + box.Log());
  }
  auto requester = Requester::Open(o.paths.AmqpUrl);
  if (!requester) return std::unexpected(requester.error());
  Target version("agent version", *id + "-main", "version", kVersionReply);
  Target print("agent print job", printerQueue, "bench receipt line\n", "OK");
  constexpr int kVersionRequests = 500, kPrintRequests = 100;
  if (auto ok = (*requester)->Run(version, kVersionRequests, false); !ok) return ok;
  if (auto ok = (*requester)->Run(print, kPrintRequests, false); !ok) return ok;
  int status = box.Stop(SIGTERM);
  std::string text = ReadAll(log);
  std::smatch m;
  long errors = -1;
  if (std::regex_search(text, m, std::regex(R"(ERROR SUMMARY: ([0-9,]+) errors)"))) {
    std::string digits = m[1];
    std::erase(digits, ',');
    errors = std::stol(digits);
  }
  out["leak_check"] = {
      {"tool", "valgrind --leak-check=full"},
      {"requests", kVersionRequests + kPrintRequests},
      {"exit_status", status},
      {"definitely_lost_bytes", ValgrindBytes(text, "definitely lost")},
      {"indirectly_lost_bytes", ValgrindBytes(text, "indirectly lost")},
      {"possibly_lost_bytes", ValgrindBytes(text, "possibly lost")},
      {"still_reachable_bytes", ValgrindBytes(text, "still reachable")},
      {"error_summary", errors},
      {"log", o.keep ? log.string() : std::string("(removed; run with --keep)")},
  };
  DeleteQueues(o.paths.AmqpUrl, {*id + "-main", printerQueue});
  return {};
}

// The state check with 0, 4 and 16 devices on the scripted bus, on one
// enrolled and connected agent; each device is registered and served before
// its checks are measured, so that every measured check is an idle one.
common::Status CheckRun(const Options& o, BackendSim& sim, json& out) {
  auto made = AgentBox::Create(o.paths, sim.url(), o.keep);
  if (!made) return std::unexpected(made.error());
  AgentBox& box = **made;
  box.Start();
  auto id = Enrol(box, sim, nullptr, 60s);
  if (!id) return std::unexpected(id.error());
  std::vector<std::string> queues{*id + "-main"};
  json results = json::array();
  std::map<std::string, std::string> bus;
  for (int devices : {0, 4, 16}) {
    for (int i = static_cast<int>(bus.size()); i < devices; ++i) {
      std::string vidPid = fmt::format("2a{:02x}:{:04x}", i, 0x100 + i);
      bus[vidPid] = fmt::format("Bench Printer {}", i + 1);
      queues.push_back(ListeningQueue(*id, vidPid));
    }
    box.SetUsbBus(bus);
    if (!box.WaitForLog("Open queue: " + *id + "-", 60s, 1 + devices)) {
      return common::Fail(fmt::format("the agent did not serve {} peripherals:\n{}", devices, box.Log()));
    }
    // One whole check after the last queue opened, so that none of the
    // measured checks registers or starts anything.
    std::size_t seen = box.ListingTimes().size();
    if (!WaitFor([&] { return box.ListingTimes().size() >= seen + 2; }, 30s)) {
      return common::Fail("the state checks stopped");
    }
    const std::size_t logBefore = box.Log().size();
    auto cost = MeasureChecks(box, devices, o.checks);
    if (!cost) return std::unexpected(cost.error());
    std::string logDuring = box.Log().substr(logBefore);
    results.push_back({{"devices", cost->Devices},
                       {"checks", cost->Checks},
                       {"wall_median_ms", cost->WallMedianMs},
                       {"wall_max_ms", cost->WallMaxMs},
                       {"cpu_per_period_ms", cost->CpuPerPeriodMs},
                       {"idle_cpu_ms_per_s", cost->IdleCpuMsPerSec},
                       {"cpu_per_check_ms", cost->CpuPerCheckMs},
                       {"lsusb_calls_per_check", cost->LsusbCallsPerCheck},
                       {"overlapped", cost->Overlapped},
                       {"log_lines_during", static_cast<long>(std::count(logDuring.begin(), logDuring.end(), '\n'))}});
  }
  out["state_check"] = results;
  out["state_check_exit_status"] = box.Stop(SIGTERM);
  DeleteQueues(o.paths.AmqpUrl, queues);
  return {};
}

std::string Mark(bool met) { return met ? "met" : "MISSED"; }

void PrintTable(const json& r) {
  std::printf("\n== Request round trip (one at a time, %d measured per target, interleaved) ==\n",
              r["round_trip"]["baseline"]["count"].get<int>());
  std::printf("%-44s %10s %10s %8s %12s %10s\n", "target", "median us", "p99 us", "req/s", "CPU us/req",
              "switches");
  auto row = [](const char* name, const json& s) {
    std::printf("%-44s %10.1f %10.1f %8.0f %12.1f %10.2f\n", name, s["median_us"].get<double>(),
                s["p99_us"].get<double>(), s["requests_per_s"].get<double>(),
                s.value("server_cpu_us_per_request", 0.0), s.value("server_switches_per_request", 0.0));
  };
  const json& rt = r["round_trip"];
  row("baseline responder (rabbitmq-c), \"version\"", rt["baseline"]);
  row("agent box queue, \"version\"", rt["agent_version"]);
  row(r.value("print_confirmation", "completed") == "accepted" ? "agent printer queue (CUPS; OK once accepted)"
                                                                : "agent printer queue (CUPS; OK once printed)",
      rt["agent_print"]);
  std::printf("agent/baseline: median %.2fx, p99 %.2fx, throughput %.2fx; wrong replies %d\n",
              rt["version_median_ratio"].get<double>(), rt["version_p99_ratio"].get<double>(),
              rt["version_throughput_ratio"].get<double>(), rt["wrong_replies"].get<int>());
  std::printf("(CPU us/req, switches: what the responding process spent per request, all its threads)\n");
  std::printf("print job vs \"version\": median %.2fx, +%.0f us median, +%.0f us mean per job\n",
              rt["print_median_ratio_to_version"].get<double>(), rt["print_overhead_median_us"].get<double>(),
              rt["print_overhead_mean_us"].get<double>());

  std::printf("\n== Footprint of the agent ==\n");
  std::printf("%-50s %9s %9s %9s %9s %9s %8s %5s\n", "stage", "requests", "RSS KiB", "anon KiB", "file KiB",
              "PSS KiB", "threads", "fds");
  for (const json& f : r["footprint"]) {
    std::printf("%-50s %9lld %9ld %9ld %9ld %9ld %8d %5d\n", f["stage"].get<std::string>().c_str(),
                f["agent_requests"].get<long long>(), f["rss_kib"].get<long>(), f["rss_anon_kib"].get<long>(),
                f["rss_file_kib"].get<long>(), f["pss_kib"].get<long>(), f["threads"].get<int>(),
                f["open_fds"].get<int>());
  }
  if (r.contains("baseline_responder_rss_kib")) {
    std::printf("baseline responder: RSS %ld KiB, PSS %ld KiB\n", r["baseline_responder_rss_kib"].get<long>(),
                r["baseline_responder_pss_kib"].get<long>());
  }
  if (r.contains("leak_check")) {
    const json& l = r["leak_check"];
    std::printf("leak check (%s, %d requests, exit %d): definitely lost %ld B, indirectly lost %ld B, "
                "possibly lost %ld B, still reachable %ld B, error summary %ld\n",
                l["tool"].get<std::string>().c_str(), l["requests"].get<int>(), l["exit_status"].get<int>(),
                l["definitely_lost_bytes"].get<long>(), l["indirectly_lost_bytes"].get<long>(),
                l["possibly_lost_bytes"].get<long>(), l["still_reachable_bytes"].get<long>(),
                l["error_summary"].get<long>());
  }

  if (r.contains("state_check")) {
    std::printf("\n== State check (enrolled and connected, every device registered and served) ==\n");
    std::printf("%8s %7s %12s %12s %14s %14s %12s %24s\n", "devices", "checks", "wall med ms", "wall max ms",
                "CPU/check ms", "CPU/period ms", "idle ms/s", "lsusb list/verbose/-d");
    for (const json& c : r["state_check"]) {
      const json& calls = c["lsusb_calls_per_check"];
      auto n = [&](const char* k) { return calls.contains(k) ? calls[k].get<double>() : 0.0; };
      std::printf("%8d %7d %12.1f %12.1f %14.2f %14.2f %12.3f %14.1f/%.1f/%.1f%s\n", c["devices"].get<int>(),
                  c["checks"].get<int>(), c["wall_median_ms"].get<double>(), c["wall_max_ms"].get<double>(),
                  c["cpu_per_check_ms"].get<double>(), c["cpu_per_period_ms"].get<double>(),
                  c["idle_cpu_ms_per_s"].get<double>(), n("list"), n("verbose"), n("device"),
                  c["overlapped"].get<bool>() ? "  (a check outlasted 3 s)" : "");
    }
  } else {
    std::printf("\n(state checks not measured)\n");
  }

  std::printf("\n== Targets ==\n");
  const json& t = r["targets"];
  for (auto it = t.begin(); it != t.end(); ++it) {
    std::printf("%-40s %10.3f (limit %s) %s\n", it.key().c_str(), it.value()["value"].get<double>(),
                it.value()["limit"].get<std::string>().c_str(), Mark(it.value()["met"].get<bool>()).c_str());
  }
}

void AddTargets(json& r) {
  json t = json::object();
  const json& rt = r["round_trip"];
  double latency = rt["version_median_ratio"].get<double>();
  double throughput = rt["version_throughput_ratio"].get<double>();
  t["version round trip / baseline (median)"] = {{"value", latency}, {"limit", "<= 1.15"}, {"met", latency <= 1.15}};
  t["version throughput / baseline"] = {{"value", throughput}, {"limit", ">= 0.90"}, {"met", throughput >= 0.9}};
  long steady = r["footprint"].back()["rss_kib"].get<long>();
  double mib = static_cast<double>(steady) / 1024.0;
  t["steady RSS MiB (after all requests)"] = {{"value", mib}, {"limit", "<= 8"}, {"met", mib <= 8.0}};
  for (const json& c : r.value("state_check", json::array())) {
    if (c["devices"].get<int>() != 0) continue;
    double ms = c["cpu_per_check_ms"].get<double>();
    t["idle check, agent CPU ms (0 devices)"] = {{"value", ms}, {"limit", "<= 2"}, {"met", ms <= 2.0}};
  }
  r["targets"] = t;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  const fs::path build = TILLNEX_BENCH_BINARY_DIR;
  o.paths.Agent = build / "tillnex";
  o.paths.Simulator = build / "tools" / "backend_sim" / "tillnex-backend-sim";
  o.paths.Responder = build / "bench" / "tillnex-bench-responder";
  o.paths.Lsusb = fs::path(TILLNEX_BENCH_SOURCE_DIR) / "bench" / "bin" / "lsusb";
  const char* url = std::getenv("TILLNEX_TEST_AMQP_URL");
  o.paths.AmqpUrl = url ? url : "amqp://guest:guest@127.0.0.1:5673/";
  o.jsonOut = "bench-results.json";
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
    } else if (a == "--no-leak-check") {
      o.leakCheck = false;
    } else if (a == "--no-state-check") {
      o.stateChecks = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else if ((v = value())) {
      if (a == "--agent") o.paths.Agent = *v;
      else if (a == "--simulator") o.paths.Simulator = *v;
      else if (a == "--amqp-url") o.paths.AmqpUrl = *v;
      else if (a == "--requests") o.requests = std::stoi(*v);
      else if (a == "--warmup") o.warmup = std::stoi(*v);
      else if (a == "--footprint-requests") o.footprintRequests = std::stoi(*v);
      else if (a == "--checks") o.checks = std::max(1, std::stoi(*v));
      else if (a == "--json") o.jsonOut = *v;
      else if (a == "--print-confirmation") o.printConfirmation = *v;
      else {
        std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
        return std::nullopt;
      }
    } else {
      std::fprintf(stderr, "option %s needs a value\n%s", a.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::signal(SIGPIPE, SIG_IGN);
  auto options = ParseArgs(argc, argv);
  if (!options) return 2;
  const Options& o = *options;
  json results;
  results["agent"] = fs::absolute(o.paths.Agent).string();
  results["requests_per_target"] = o.requests;
  results["warmup_per_target"] = o.warmup;
  results["print_confirmation"] = o.printConfirmation.empty() ? "completed" : o.printConfirmation;

  const fs::path simLog = fs::temp_directory_path() / fmt::format("tillnex-bench-sim-{}.log", ::getpid());
  auto sim = BackendSim::Start(o.paths, NextBoxId(), simLog);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().text.c_str());
    return 1;
  }
  struct Step {
    const char* name;
    common::Status (*run)(const Options&, BackendSim&, json&);
  };
  std::vector<Step> steps{{"round trip and footprint", RoundTripRun}};
  if (o.stateChecks) steps.push_back(Step{"state check", CheckRun});
  if (o.leakCheck) steps.insert(steps.begin() + 1, Step{"leak check (valgrind)", LeakRun});
  for (const Step& step : steps) {
    std::fprintf(stderr, "tillnex-bench: %s...\n", step.name);
    if (auto ok = step.run(o, **sim, results); !ok) {
      std::fprintf(stderr, "tillnex-bench: %s failed: %s\n", step.name, ok.error().text.c_str());
      return 1;
    }
  }
  sim->reset();
  std::error_code ec;
  fs::remove(simLog, ec);

  AddTargets(results);
  PrintTable(results);
  std::ofstream(o.jsonOut) << results.dump(2) << "\n";
  std::printf("\nfigures written to %s\n", o.jsonOut.c_str());
  return 0;
}
