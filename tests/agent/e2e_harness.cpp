#include "e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_support.h"

extern char** environ;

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
             const std::map<std::string, std::string>& env, const fs::path& output) {
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls run between fork and exec.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    if (key.rfind("TILLNEX_", 0) == 0 && key.rfind("TILLNEX_TEST_", 0) != 0) continue;
    merged[key] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::string dir = workdir.string();
  std::string out = output.string();
  // execvpe looks the program up on the PATH of the new environment.
  std::string path = merged.count("PATH") ? merged["PATH"] : "/usr/bin:/bin";

  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + out);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  if (running()) Stop(SIGKILL);
}

bool Child::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

int Child::Stop(int signal, std::chrono::milliseconds timeout) {
  if (running()) ::kill(pid_, signal);
  auto st = Wait(timeout);
  if (!st) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
    return -1;
  }
  return *st;
}

BackendSim::BackendSim(const std::string& connectionString, long long firstId, int port)
    : connectionString_(connectionString), firstId_(firstId), port_(port) {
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
  child_ = std::make_unique<Child>(
      std::vector<std::string>{SimBinary().string(), "--port", std::to_string(port_),
                               "--connection-string", connectionString_, "--first-id",
                               std::to_string(firstId_)},
      fs::temp_directory_path(), std::map<std::string, std::string>{}, log_);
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

AgentBox::AgentBox(const std::string& coreApiUrl) {
  std::string pattern = "/tmp/tillnex-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  binDir_ = dir_ / "bin";
  fs::create_directories(binDir_);
  fs::create_directories(lprDir());
  fs::create_directories(dir_ / "usb");
  const fs::path src = testing_support::SourceDir() / "tests";
  fs::copy_file(src / "peripheral/fixtures/bin/lpr", binDir_ / "lpr");
  fs::copy_file(src / "agent/fixtures/bin/lsusb", binDir_ / "lsusb");
  testing_support::WriteFile(dir_ / ".env", "TILLNEX_CORE_API_URL=" + coreApiUrl + "\n");
  SetUsbBus({});
}

AgentBox::~AgentBox() {
  if (agent_) agent_->Stop(SIGKILL);
  agent_.reset();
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

void AgentBox::SetAllowList(const std::string& text) {
  testing_support::WriteFile(dir_ / "allowed_peripherals.txt", text);
}

void AgentBox::Start(const std::map<std::string, std::string>& extraEnv,
                     const std::vector<std::string>& prefix) {
  std::map<std::string, std::string> env = {
      {"PATH", binDir_.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"TILLNEX_FAKE_LPR_DIR", lprDir().string()},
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

std::vector<AgentBox::Job> AgentBox::Jobs() const {
  std::vector<Job> jobs;
  for (int i = 0;; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    fs::path args = lprDir() / (std::string(name) + ".args");
    if (!fs::exists(args)) break;
    std::istringstream in(ReadAll(args));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Job job;
    if (lines.size() >= 2 && lines[0] == "-P") job.queue = lines[1];
    job.bytes = ReadAll(lprDir() / (std::string(name) + ".job"));
    jobs.push_back(job);
  }
  return jobs;
}

void SendUevent(const std::map<std::string, std::string>& props, uid_t uid) {
  std::string body;
  for (const auto& [k, v] : props) {
    body += k + "=" + v;
    body.push_back('\0');
  }
  std::uint32_t header[10] = {};
  std::memcpy(header, "libudev", 8);
  header[2] = htonl(0xfeedcafe);
  header[3] = 40;
  header[4] = 40;
  header[5] = static_cast<std::uint32_t>(body.size());
  std::string message = std::string(reinterpret_cast<const char*>(header), 40) + body;

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) throw std::runtime_error("netlink socket: " + std::string(std::strerror(errno)));
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_groups = 2;
  iovec iov{message.data(), message.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred cred{::getpid(), uid, ::getgid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  ssize_t n = ::sendmsg(fd, &msg, 0);
  int err = errno;
  ::close(fd);
  if (n < 0) throw std::runtime_error("netlink send: " + std::string(std::strerror(err)));
}

}  // namespace e2e
