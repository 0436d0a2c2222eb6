#include "e2e_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include "support/test_support.h"
#include "support/uevent_sender.h"


namespace e2e {
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path SimBinary() {
  return testing_support::BinaryDir() / "tools" / "backend_sim" / "tillnex-backend-sim";
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& workdir,
             const std::map<std::string, std::string>& env, const fs::path& output)
    : BackgroundProcess(argv, workdir, env, output, [](const std::string& name) {
        return name.rfind("TILLNEX_", 0) != 0 || name.rfind("TILLNEX_TEST_", 0) == 0;
      }) {
  if (!started()) throw std::runtime_error("cannot start " + argv.front());
}

BackendSim::BackendSim(const std::string& connectionString, long long firstId, int port,
                       std::vector<std::string> extraArgs)
    : connectionString_(connectionString), firstId_(firstId), port_(port), extraArgs_(std::move(extraArgs)) {
  if (firstId_ == 0) {
    static int instances = 0;
    firstId_ = 7000000 + static_cast<long long>(::getpid() % 100000) * 100 + ++instances;
  }
  log_ = fs::temp_directory_path() / ("tillnex-sim-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
  Start();
}

BackendSim::~BackendSim() {
  Stop();
  std::error_code ec;
  fs::remove(log_, ec);
}

void BackendSim::Start() {
  std::ofstream(log_, std::ios::trunc).close();
  std::vector<std::string> argv = {SimBinary().string(), "--port", std::to_string(port_),
                                   "--connection-string", connectionString_, "--first-id",
                                   std::to_string(firstId_)};
  argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
  child_ = std::make_unique<Child>(argv, fs::temp_directory_path(), std::map<std::string, std::string>{}, log_);
  const std::string marker = "listening on 127.0.0.1:";
  bool up = testing_support::WaitFor(
      [&] { return ReadAll(log_).find(marker) != std::string::npos; }, 10s);
  if (!up) throw std::runtime_error("back-end simulator did not start: " + ReadAll(log_));
  std::string text = ReadAll(log_);
  port_ = std::stoi(text.substr(text.find(marker) + marker.size()));
}

void BackendSim::Stop() {
  if (child_) child_->Stop(SIGTERM);
  child_.reset();
}

namespace {
nlohmann::json GetJson(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(path.c_str());
  if (!res) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}
bool PostJson(int port, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post(path.c_str(), body.dump(), "application/json");
  return res && res->status == 200;
}
}  // namespace

nlohmann::json BackendSim::Boxes() { return GetJson(port_, "/admin/boxes"); }
nlohmann::json BackendSim::Peripherals() { return GetJson(port_, "/admin/peripherals"); }
bool BackendSim::Attach(const std::string& code) {
  return PostJson(port_, "/admin/attach", {{"activationCode", code}, {"store", "test shop"}});
}
bool BackendSim::SetMode(const std::string& mode) {
  return PostJson(port_, "/admin/mode", {{"mode", mode}});
}
bool BackendSim::SetRegistrationDelay(std::chrono::milliseconds delay) {
  return PostJson(port_, "/admin/mode", {{"mode", "normal"}, {"registrationDelayMs", delay.count()}});
}

AgentBox::AgentBox(const std::string& coreApiUrl) {
  std::string pattern = "/tmp/tillnex-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  binDir_ = dir_ / "bin";
  fs::create_directories(binDir_);
  fs::create_directories(dir_ / "usb");
  const fs::path src = testing_support::SourceDir() / "tests";
  fs::copy_file(src / "agent/fixtures/bin/lsusb", binDir_ / "lsusb");
  testing_support::WriteFile(dir_ / ".env", "TILLNEX_CORE_API_URL=" + coreApiUrl + "\n");
  SetUsbBus({});
}

AgentBox::~AgentBox() {
  if (agent_) agent_->Stop(SIGKILL);
  agent_.reset();
  printers_.clear();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
}

void AgentBox::SetUsbBus(const std::map<std::string, std::string>& devices) {
  std::string text;
  for (const auto& [id, name] : devices) text += id + " " + name + "\n";
  testing_support::WriteFile(dir_ / "usb/devices.new", text);
  fs::rename(dir_ / "usb/devices.new", dir_ / "usb/devices");
}

void AgentBox::UseSystemLsusb() { fs::remove(binDir_ / "lsusb"); }


std::vector<std::string> AgentBox::LsusbCalls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadAll(dir_ / "usb/calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

int AgentBox::Threads() const {
  if (!agent_) return 0;
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(agent_->pid()) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

void AgentBox::SetAllowList(const std::string& text) {
  testing_support::WriteFile(dir_ / "allowed_peripherals.txt", text);
}

void AgentBox::Start(const std::map<std::string, std::string>& extraEnv,
                     const std::vector<std::string>& prefix) {
  std::map<std::string, std::string> env = {
      {"PATH", binDir_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"TILLNEX_FAKE_USB_DIR", (dir_ / "usb").string()},
  };
  for (const auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> argv = prefix;
  argv.push_back(testing_support::AgentBinary().string());
  argv.push_back("-v");
  ++runs_;
  agent_ = std::make_unique<Child>(argv, dir_, env, dir_ / "agent.log");
}

int AgentBox::Stop(int signal) {
  if (!agent_) return -1;
  int st = agent_->Stop(signal);
  agent_.reset();
  return st;
}

std::string AgentBox::Log() const { return ReadAll(dir_ / "agent.log"); }

int AgentBox::CountInLog(const std::string& text) const {
  std::string log = Log();
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool AgentBox::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count) {
  return testing_support::WaitFor([&] { return CountInLog(text) >= count; }, timeout);
}

std::map<std::string, std::string> AgentBox::Config() const {
  std::map<std::string, std::string> values;
  std::istringstream in(ReadAll(dir_ / "tillnex.conf"));
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

testing_support::CaptureQueue& AgentBox::AddPrinter(const std::string& usbId,
                                                    const std::vector<std::string>& lpadminArgs) {
  auto queue = std::make_unique<testing_support::CaptureQueue>(PrintQueueOf(usbId), lpadminArgs);
  EXPECT_TRUE(queue->ok()) << queue->error();
  auto& slot = printers_[usbId];
  slot = std::move(queue);
  return *slot;
}

testing_support::CaptureQueue& AgentBox::Printer(const std::string& usbId) { return *printers_.at(usbId); }

std::vector<AgentBox::Job> AgentBox::Jobs() const {
  // Job files are named after the spooler's job ids, which count across
  // all queues.
  std::vector<std::pair<fs::path, std::string>> files;
  for (const auto& [usbId, queue] : printers_) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(queue->jobsDir(), ec)) {
      const std::string n = e.path().filename().string();
      if (!n.empty() && n[0] != '.') files.emplace_back(e.path(), queue->name());
    }
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first.filename() < b.first.filename(); });
  std::vector<Job> jobs;
  for (const auto& [path, queue] : files) jobs.push_back(Job{queue, ReadAll(path), std::atoi(path.filename().c_str())});
  return jobs;
}

std::string UsbId(const std::string& vendor) {
  // 0x1000..0xffff: never 0000, which would match any device.
  return fmt::format("{}:{:04x}", vendor, 0x1000 + static_cast<unsigned>(::getpid()) % 0xf000);
}

std::string PrintQueueOf(const std::string& usbId) {
  std::string q = usbId;
  std::replace(q.begin(), q.end(), ':', '-');
  return q;
}

CupsPrinter::CupsPrinter(const std::string& vendorId, const std::string& productId)
    : queue_(vendorId + "-" + productId) {}

std::string CupsPrinter::Output() const {
  std::string all;
  for (const std::string& job : queue_.Jobs()) all += job;
  return all;
}

std::string CupsPrinter::SettledOutput(std::chrono::milliseconds timeout) const {
  queue_.WaitUntilIdle(timeout);
  return Output();
}

std::map<std::string, std::string> DeviceEvent(const std::string& action, const std::string& type,
                                               const std::string& vendorId,
                                               const std::string& productId,
                                               const std::string& product) {
  return {{"ACTION", action},
          {"DEVPATH", "/devices/e2e/" + vendorId + productId},
          {"SUBSYSTEM", type == "LP" ? "usbmisc" : "hidraw"},
          {"DEVICETYPE", type},
          {"VENDORID", vendorId},
          {"PRODUCTID", productId},
          {"MANUFACTURER", "Test"},
          {"PRODUCT", product},
          {"DEVNAME", type == "LP" ? "/dev/usb/lp9" : "/dev/hidraw9"}};
}

void SendUevent(const std::map<std::string, std::string>& props, uid_t uid) {
  testing_support::SendUdevMessage(testing_support::UdevMessage(props), uid);
}

}  // namespace e2e
