// tillnex-bench-spooler: what a receipt costs at the print spooler, measured
// in one process on one raw CUPS queue of this run (its device writes each
// job to a file, scripts/cups-capture-backend.sh):
//   - the queue check alone (libcups, one request over the local socket);
//   - handing a job over through libcups (queue check and the job in one
//     request), the way the agent prints now;
//   - handing a job over the old way: a spool file under /tmp and the
//     spooler's `lpr` as a child process;
//   - a whole print that answers once the job has completed.
// The kinds are measured in interleaved blocks, the order turning each
// round, so that a noisy spell of the shared machine falls on all alike; the
// queue is left to drain between blocks (not timed). Prints a table and
// writes the figures as JSON.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "common/process.h"
#include "latency.h"
#include "peripheral/peripheral.h"
#include "peripheral/spooler.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Kind {
  Kind(std::string n, std::function<bool()> f, int block) : name(std::move(n)), once(std::move(f)), perBlock(block) {}
  std::string name;
  std::function<bool()> once;  // one measured operation; false on failure
  int perBlock;
  std::vector<double> micros;
  int failures = 0;
};

bool idle(const std::string& queue) {
  return bench::WaitFor(
      [&] {
        auto run = common::RunProcess({"lpstat", "-o", queue}, common::ChildOutput::kCapture, 30s);
        return run && run->output.empty();
      },
      120s);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int rounds = 10;
  std::string jsonOut = "bench-spooler.json";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--json") jsonOut = argv[i + 1];
  }

  const std::string vendor = "5b0e";
  const std::string product = fmt::format("{:04x}", 0x1000 + ::getpid() % 0xf000);
  const std::string queue = vendor + "-" + product;
  std::string dirPattern = "/tmp/tillnex-bench-spooler-XXXXXX";
  if (::mkdtemp(dirPattern.data()) == nullptr) return 1;
  const fs::path dir = dirPattern;
  fs::create_directories(dir / "jobs");
  auto made = common::RunProcess({"lpadmin", "-p", queue, "-E", "-v", "tillnex-capture:" + (dir / "jobs").string(),
                                  "-m", "raw"},
                                 common::ChildOutput::kDiscard, 30s);
  if (!made || made->exit_status != 0) {
    std::fprintf(stderr, "cannot make the print queue %s (scripts/test-services.sh start)\n", queue.c_str());
    return 1;
  }
  struct Cleanup {
    std::string queue;
    fs::path dir;
    ~Cleanup() {
      (void)common::RunProcess({"lpadmin", "-x", queue}, common::ChildOutput::kDiscard, 30s);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{queue, dir};

  peripheral::Peripheral printer;
  printer.VendorId = vendor;
  printer.ProductId = product;
  printer.SetDeviceLP();
  const std::string receipt = "bench receipt line\n";
  int spoolSeq = 0;

  std::vector<Kind> kinds;
  kinds.emplace_back("queue check (libcups)", [&] { return peripheral::spooler::CheckQueue(queue).has_value(); }, 200);
  kinds.emplace_back("job handed over, libcups (check + Print-Job)", [&] { return printer.Spool(receipt).text == "OK"; },
                     30);
  kinds.emplace_back("job handed over, spool file + lpr (before)",
                   [&] {
                     const std::string path = fmt::format("/tmp/tillnex-bench-spool-{}-{}", ::getpid(), spoolSeq++);
                     int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                     if (fd < 0) return false;
                     bool ok = ::write(fd, receipt.data(), receipt.size()) == static_cast<ssize_t>(receipt.size());
                     ::close(fd);
                     auto run = common::RunProcess({"lpr", "-P", queue, path}, common::ChildOutput::kDiscard, 60s);
                     ::unlink(path.c_str());
                     return ok && run && run->exit_status == 0;
                   },
                   30);
  kinds.emplace_back("whole print, OK once completed", [&] { return printer.Print(receipt).text == "OK"; }, 30);

  // Warm-up: one block of each, unrecorded.
  for (Kind& k : kinds) {
    for (int i = 0; i < k.perBlock; ++i) (void)k.once();
    if (!idle(queue)) return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t j = 0; j < kinds.size(); ++j) {
      Kind& k = kinds[(round + j) % kinds.size()];
      for (int i = 0; i < k.perBlock; ++i) {
        const auto t0 = Clock::now();
        const bool ok = k.once();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok) k.micros.push_back(us);
        else ++k.failures;
      }
      if (!idle(queue)) {
        std::fprintf(stderr, "the queue did not drain\n");
        return 1;
      }
    }
  }

  nlohmann::json out;
  out["queue"] = queue;
  out["rounds"] = rounds;
  std::printf("\n== Print spooler (one raw CUPS queue, %d interleaved rounds) ==\n", rounds);
  std::printf("%-48s %8s %12s %12s %9s\n", "operation", "count", "median us", "p99 us", "failures");
  std::vector<bench::Summary> sums;
  for (const Kind& k : kinds) {
    bench::Summary s = bench::Summarise(k.micros);
    sums.push_back(s);
    std::printf("%-48s %8d %12.1f %12.1f %9d\n", k.name.c_str(), s.Count, s.MedianUs, s.P99Us, k.failures);
    out["operations"].push_back({{"name", k.name},
                                 {"count", s.Count},
                                 {"median_us", s.MedianUs},
                                 {"p99_us", s.P99Us},
                                 {"mean_us", s.MeanUs},
                                 {"failures", k.failures}});
  }
  const double handOverRatio = sums[1].MedianUs / sums[2].MedianUs;
  std::printf("libcups hand-over / lpr hand-over (median): %.2fx\n", handOverRatio);
  std::printf("queue check median %.0f us: %s (target < 1000 us)\n", sums[0].MedianUs,
              sums[0].MedianUs < 1000 ? "met" : "MISSED");
  out["handover_median_ratio_libcups_to_lpr"] = handOverRatio;
  out["queue_check_median_us"] = sums[0].MedianUs;
  out["queue_check_target_met"] = sums[0].MedianUs < 1000;
  std::ofstream(jsonOut) << out.dump(2) << "\n";
  std::printf("figures written to %s\n", jsonOut.c_str());
  return 0;
}
