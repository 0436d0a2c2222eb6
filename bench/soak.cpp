// tillnex-soak: one enrolled agent serving three queues (its own and two
// receipt printers') for a long time while the broker drops its connection
// at a fixed interval. At the start and at every sampling point it records
// the agent's resident memory, threads, open descriptors and the channels the
// broker counts on the agent's connections, and checks that each of the three
// queues still answers. Nothing in it may grow. Not part of the tests: run it
// with scripts/soak.sh (an hour by default). Needs root: the agent runs in a
// network namespace of its own (see isolated_network.h).
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "child.h"
#include "common/process.h"
#include "isolated_network.h"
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
  std::string node = "tillnex-test@localhost";
  int brokerPort = 5673;
  std::chrono::seconds duration = 60min;
  std::chrono::seconds dropEvery = 10min;
  std::chrono::seconds sampleEvery = 10min;
  bool keep = false;
  fs::path jsonOut = "soak-results.json";
};

constexpr const char* kUsage = R"(Usage: tillnex-soak [options]

Runs one enrolled agent with three served queues against the test broker,
drops its broker connection at a fixed interval, and samples its footprint.

Options:
  --agent PATH          the tillnex binary (default: the build's)
  --simulator PATH      tillnex-backend-sim (default: the build's)
  --minutes N           how long (default 60)
  --drop-every N        minutes between connection drops (default 10; the
                        first comes half an interval after the start)
  --sample-every N      minutes between samples (default 10)
  --amqp-url URL        the broker (default $TILLNEX_TEST_AMQP_URL or
                        amqp://guest:guest@127.0.0.1:5673/)
  --node NAME           the broker's node for rabbitmqctl (default
                        $TILLNEX_TEST_RABBITMQ_NODE or tillnex-test@localhost)
  --keep                keep the agent's working directory under /tmp
  --json PATH           where to write the figures (default soak-results.json)
)";

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  const fs::path build = TILLNEX_BENCH_BINARY_DIR;
  o.paths.Agent = build / "tillnex";
  o.paths.Simulator = build / "tools" / "backend_sim" / "tillnex-backend-sim";
  o.paths.Lsusb = fs::path(TILLNEX_BENCH_SOURCE_DIR) / "bench" / "bin" / "lsusb";
  const char* url = std::getenv("TILLNEX_TEST_AMQP_URL");
  o.paths.AmqpUrl = url ? url : "amqp://guest:guest@127.0.0.1:5673/";
  if (const char* node = std::getenv("TILLNEX_TEST_RABBITMQ_NODE")) o.node = node;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto minutes = [&](std::chrono::seconds& out) {
      auto v = value();
      if (!v) return false;
      out = std::chrono::seconds(static_cast<long long>(std::stod(*v) * 60));
      return out.count() > 0;
    };
    auto text = [&](std::string& out) {
      auto v = value();
      if (v) out = *v;
      return v.has_value();
    };
    bool ok = true;
    std::string json;  // a path argument
    if (a == "--minutes") ok = minutes(o.duration);
    else if (a == "--drop-every") ok = minutes(o.dropEvery);
    else if (a == "--sample-every") ok = minutes(o.sampleEvery);
    else if (a == "--amqp-url") ok = text(o.paths.AmqpUrl);
    else if (a == "--agent") ok = text(json) && !(o.paths.Agent = json).empty();
    else if (a == "--simulator") ok = text(json) && !(o.paths.Simulator = json).empty();
    else if (a == "--node") ok = text(o.node);
    else if (a == "--json") ok = text(json) && !(o.jsonOut = json).empty();
    else if (a == "--keep") o.keep = true;
    else ok = false;
    if (!ok) {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
  }
  if (auto at = o.paths.AmqpUrl.rfind(':'); at != std::string::npos) {
    o.brokerPort = std::atoi(o.paths.AmqpUrl.c_str() + at + 1);
  }
  return o;
}

// rabbitmqctl -q <args...>; its output, empty on failure.
std::string Rabbitmqctl(const Options& o, std::vector<std::string> args) {
  args.insert(args.begin(), {"rabbitmqctl", "-n", o.node, "-q"});
  auto done = common::RunProcess(args, common::ChildOutput::kCapture, 60s);
  return done && done->exit_status == 0 ? done->output : std::string();
}

struct BrokerView {
  int connections = 0;
  int channels = 0;
};

BrokerView Broker(const Options& o, const std::set<int>& ports) {
  BrokerView view;
  std::istringstream lines(Rabbitmqctl(o, {"list_connections", "peer_port", "channels"}));
  std::string port, channels;
  while (lines >> port >> channels) {
    if (port == "peer_port") continue;
    if (ports.contains(std::atoi(port.c_str()))) {
      ++view.connections;
      view.channels += std::atoi(channels.c_str());
    }
  }
  return view;
}

// Closes the agent's broker connections on the broker; how many.
int DropConnections(const Options& o, const std::set<int>& ports) {
  std::istringstream lines(Rabbitmqctl(o, {"list_connections", "pid", "peer_port"}));
  std::string pid, port;
  int dropped = 0;
  while (lines >> pid >> port) {
    if (!ports.contains(std::atoi(port.c_str()))) continue;
    Rabbitmqctl(o, {"close_connection", pid, "soak: connection dropped"});
    ++dropped;
  }
  return dropped;
}

void DeleteQueues(const std::string& url, const std::vector<std::string>& queues) {
  auto session = AmqpSession::Open(url);
  if (!session) return;
  for (const auto& q : queues) (void)(*session)->DeleteQueue(q);
}

int Run(const Options& o) {
  const fs::path simLog = fs::temp_directory_path() / fmt::format("tillnex-soak-sim-{}.log", ::getpid());
  auto sim = BackendSim::Start(o.paths, 8'500'000'000LL + (::getpid() % 100000) * 1000, simLog);
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().text.c_str());
    return 1;
  }
  // The agent runs in a network namespace of its own: device-manager
  // messages of other programs on this machine must not add peripherals.
  const std::string simUrl = (*sim)->url();  // http://127.0.0.1:<port>/
  const int simPort = std::atoi(simUrl.c_str() + simUrl.rfind(':') + 1);
  auto net = IsolatedNetwork::Create({o.brokerPort, simPort});
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().text.c_str());
    return 1;
  }
  auto brokerPorts = [&] { return (*net)->UpstreamPorts(o.brokerPort); };
  auto made = AgentBox::Create(o.paths, simUrl, o.keep);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text.c_str());
    return 1;
  }
  AgentBox& box = **made;
  const std::vector<std::string> printers = {"1fc9:2016", "0fe6:811e"};
  box.SetUsbBus({{printers[0], "Soak Receipt Printer A"}, {printers[1], "Soak Receipt Printer B"}});
  box.Start((*net)->Prefix());
  auto id = Enrol(box, **sim, nullptr, 60s);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().text.c_str());
    return 1;
  }
  std::vector<std::string> queues = {*id + "-main"};
  for (const auto& p : printers) queues.push_back(*id + "-" + p.substr(0, 4) + "-" + p.substr(5, 4));
  for (const auto& q : queues) {
    if (!box.WaitForLog("Open queue: " + q, 60s)) {
      std::fprintf(stderr, "the agent did not serve %s:\n%s\n", q.c_str(), box.Log().c_str());
      return 1;
    }
  }
  auto requester = Requester::Open(o.paths.AmqpUrl);
  if (!requester) {
    std::fprintf(stderr, "%s\n", requester.error().text.c_str());
    return 1;
  }
  std::vector<Target> targets = {{"version", queues[0], "version", "v0.2.0\n"},
                                 {"print A", queues[1], "soak receipt line\n", "OK"},
                                 {"print B", queues[2], "soak receipt line\n", "OK"}};

  json samples = json::array();
  auto sample = [&](std::chrono::seconds at, int drops) {
    // Every queue answers (each reply within 10 s) before the figures.
    int answered = 0;
    for (auto& t : targets) answered += (*requester)->Run(t, 3, false).has_value() ? 1 : 0;
    const auto f = ReadFootprint(box.pid());
    const BrokerView b = Broker(o, brokerPorts());
    json s = {{"minute", at.count() / 60.0},
              {"drops_so_far", drops},
              {"rss_kib", f ? f->RssKiB : -1},
              {"threads", f ? f->Threads : -1},
              {"open_fds", f ? f->OpenFds : -1},
              {"broker_connections", b.connections},
              {"broker_channels", b.channels},
              {"queues_answering", answered},
              {"open_queue_lines", box.CountInLog("Open queue: ")}};
    std::printf("%7.1f min  drops %2d  rss %6ld KiB  threads %3d  fds %3d  broker connections %d  channels %3d  "
                "queues answering %d/3  \"Open queue\" lines %d\n",
                at.count() / 60.0, drops, f ? f->RssKiB : -1L, f ? f->Threads : -1, f ? f->OpenFds : -1,
                b.connections, b.channels, answered, box.CountInLog("Open queue: "));
    std::fflush(stdout);
    samples.push_back(s);
  };

  const auto start = std::chrono::steady_clock::now();
  auto nextSample = std::chrono::seconds(0);
  auto nextDrop = o.dropEvery / 2;
  int drops = 0;
  json dropTimes = json::array();
  while (true) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (now >= nextSample) {
      sample(now, drops);
      nextSample += o.sampleEvery;
      if (nextSample > o.duration) break;
    }
    if (now >= nextDrop && nextDrop < o.duration) {
      const int n = DropConnections(o, brokerPorts());
      ++drops;
      dropTimes.push_back(now.count() / 60.0);
      std::printf("%7.1f min  broker connection dropped (%d closed)\n", now.count() / 60.0, n);
      std::fflush(stdout);
      nextDrop += o.dropEvery;
    }
    std::this_thread::sleep_for(1s);
  }
  const int status = box.Stop(SIGTERM);
  DeleteQueues(o.paths.AmqpUrl, queues);
  sim->reset();
  std::error_code ec;
  fs::remove(simLog, ec);

  json results = {{"agent", fs::absolute(o.paths.Agent).string()},
                  {"minutes", o.duration.count() / 60.0},
                  {"drop_every_minutes", o.dropEvery.count() / 60.0},
                  {"drops_at_minute", dropTimes},
                  {"samples", samples},
                  {"agent_exit_status", status}};
  std::ofstream(o.jsonOut) << results.dump(2) << "\n";
  std::printf("figures written to %s\n", o.jsonOut.c_str());
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = bench::ParseArgs(argc, argv);
  if (!options) return 2;
  return bench::Run(*options);
}
