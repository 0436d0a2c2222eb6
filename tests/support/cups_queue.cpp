#include "support/cups_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/process.h"

namespace testing_support {
namespace fs = std::filesystem;

ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<std::string> wrapped = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  auto run = common::RunProcess(wrapped, common::ChildOutput::kCapture, timeout);
  if (!run) return ToolRun{-1, run.error().text};
  return ToolRun{run->exit_status, run->output};
}

namespace {
std::string Words(const ToolRun& run, const std::string& what) {
  return run.status == 0 ? "" : what + " failed (status " + std::to_string(run.status) + "): " + run.output;
}
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
}  // namespace

CaptureQueue::CaptureQueue(std::string name, const std::vector<std::string>& lpadminArgs)
    : name_(std::move(name)), jobs_(dir_ / "jobs") {
  const std::string lock = "/tmp/tillnex-cups-queue-" + name_ + ".lock";
  lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ >= 0) (void)::flock(lockFd_, LOCK_EX);
  fs::create_directories(jobs_);
  // A queue of that name left behind by a killed run is taken over.
  std::vector<std::string> argv = {"lpadmin", "-p", name_, "-E", "-v", "tillnex-capture:" + jobs_.string(), "-m", "raw"};
  argv.insert(argv.end(), lpadminArgs.begin(), lpadminArgs.end());
  error_ = Words(RunTool(argv), "lpadmin (is CUPS running? scripts/test-services.sh start)");
  if (error_.empty()) (void)RunTool({"cancel", "-a", name_});
}

CaptureQueue::~CaptureQueue() {
  (void)RunTool({"lpadmin", "-x", name_});
  std::error_code ec;
  fs::remove(jobs_.string() + ".mode", ec);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

std::vector<std::string> CaptureQueue::Jobs() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(jobs_, ec)) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n[0] != '.') files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(ReadFile(f));
  return out;
}

std::vector<std::string> CaptureQueue::WaitForJobs(std::size_t count, std::chrono::milliseconds timeout) {
  WaitFor([&] { return Jobs().size() >= count; }, timeout);
  return Jobs();
}

void CaptureQueue::SetMode(const std::string& mode) { WriteFile(jobs_.string() + ".mode", mode); }

int CaptureQueue::UnfinishedJobs() const { return CountLines(RunTool({"lpstat", "-o", name_}).output); }

int CaptureQueue::AllJobs() const { return CountLines(RunTool({"lpstat", "-W", "all", "-o", name_}).output); }

bool CaptureQueue::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return UnfinishedJobs() == 0; }, timeout);
}

std::string CaptureQueue::Stop() const { return Words(RunTool({"cupsdisable", name_}), "cupsdisable"); }
std::string CaptureQueue::Start() const { return Words(RunTool({"cupsenable", name_}), "cupsenable"); }
std::string CaptureQueue::Reject() const { return Words(RunTool({"cupsreject", name_}), "cupsreject"); }
std::string CaptureQueue::Accept() const { return Words(RunTool({"cupsaccept", name_}), "cupsaccept"); }
std::string CaptureQueue::CancelAll() const { return Words(RunTool({"cancel", "-a", name_}), "cancel -a"); }

}  // namespace testing_support
