#include "rig.h"

#include <signal.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <sstream>

#include "common/process.h"

namespace bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

common::Result<std::unique_ptr<BackendSim>> BackendSim::Start(const Paths& paths, long long firstId,
                                                              const fs::path& log) {
  std::unique_ptr<BackendSim> sim(new BackendSim());
  // Truncates the log so that a marker left by an earlier run cannot be mistaken for this start.
  WriteAll(log, "");
  sim->child_ = std::make_unique<Child>(
      std::vector<std::string>{paths.Simulator.string(), "--port", "0", "--connection-string", paths.AmqpUrl,
                               "--first-id", std::to_string(firstId)},
      fs::temp_directory_path(), std::map<std::string, std::string>{}, log);
  const std::string marker = "listening on 127.0.0.1:";
  if (!WaitFor([&] { return ReadAll(log).find(marker) != std::string::npos; }, 10s)) {
    return common::Fail("the back-end simulator did not start: " + ReadAll(log));
  }
  std::string text = ReadAll(log);
  sim->port_ = std::stoi(text.substr(text.find(marker) + marker.size()));
  return sim;
}

bool BackendSim::Attach(const std::string& activationCode) {
  httplib::Client client("127.0.0.1", port_);
  // The doubled braces are fmt escapes for literal JSON braces. Only a 200 reply counts as
  // attached.
  std::string body = fmt::format(R"({{"activationCode":"{}","store":"bench shop"}})", activationCode);
  auto res = client.Post("/admin/attach", body, "application/json");
  return res && res->status == 200;
}

common::Result<std::unique_ptr<AgentBox>> AgentBox::Create(const Paths& paths, const std::string& coreApiUrl,
                                                           bool keep) {
  std::string pattern = "/tmp/tillnex-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string itself, so `pattern` holds the created path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return common::Fail("mkdtemp failed");
  std::unique_ptr<AgentBox> box(new AgentBox());
  box->paths_ = paths;
  box->dir_ = pattern;
  box->keep_ = keep;
  std::error_code ec;
  fs::create_directories(box->dir_ / "bin", ec);
  fs::create_directories(box->dir_ / "usb", ec);
  fs::copy_file(paths.Lsusb, box->dir_ / "bin" / "lsusb", ec);
  // The box already exists here, so returning the failure destroys it, and its destructor removes
  // the new directory unless `keep`.
  if (ec) return common::Fail("cannot copy the stand-in lsusb: " + ec.message());
  WriteAll(box->dir_ / ".env", "TILLNEX_CORE_API_URL=" + coreApiUrl + "\n");
  WriteAll(box->dir_ / "usb" / "calls.log", "");
  box->SetUsbBus({});
  return box;
}

AgentBox::~AgentBox() {
  // The agent is killed before its queues and working directory are removed. Failures while
  // removing the queues are ignored.
  if (agent_) agent_->Stop(SIGKILL);
  agent_.reset();
  for (const std::string& q : printQueues_) {
    (void)common::RunProcess({"lpadmin", "-x", q}, common::ChildOutput::kDiscard, 30s);
  }
  std::error_code ec;
  if (!keep_) fs::remove_all(dir_, ec);
}

common::Status AgentBox::AddPrintQueue(const std::string& vidPid) {
  std::string queue = vidPid;
  // "04b8:0202" becomes the queue name "04b8-0202".
  std::replace(queue.begin(), queue.end(), ':', '-');
  const fs::path jobs = dir_ / "printer-jobs";
  std::error_code ec;
  fs::create_directories(jobs, ec);
  auto made = common::RunProcess({"lpadmin", "-p", queue, "-E", "-v", "tillnex-capture:" + jobs.string(), "-m", "raw"},
                                 common::ChildOutput::kDiscard, 30s);
  if (!made || made->exit_status != 0) {
    return common::Fail("cannot make the print queue " + queue +
                        " (is CUPS running with the tillnex-capture backend? scripts/test-services.sh start)");
  }
  // A queue is recorded only once lpadmin succeeds, so the destructor deletes only queues this box
  // made.
  printQueues_.push_back(queue);
  return {};
}

void AgentBox::AddToEnv(const std::string& key, const std::string& value) {
  // Rewrites the whole file with the new line appended.
  WriteAll(dir_ / ".env", ReadAll(dir_ / ".env") + key + "=" + value + "\n");
}

void AgentBox::SetUsbBus(const std::map<std::string, std::string>& devices) {
  std::string text;
  for (const auto& [id, name] : devices) text += id + " " + name + "\n";
  WriteAll(dir_ / "usb" / "devices.new", text);
  // The list is written to a side file and then renamed over "devices". A reader therefore sees
  // either the old list or the new one, never a half-written file.
  fs::rename(dir_ / "usb" / "devices.new", dir_ / "usb" / "devices");
}

void AgentBox::Start(const std::vector<std::string>& prefix) {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env = {
      {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"TILLNEX_FAKE_USB_DIR", (dir_ / "usb").string()},
  };
  std::vector<std::string> argv = prefix;
  argv.push_back(paths_.Agent.string());
  argv.push_back("-v");
  // `prefix` goes in front of the agent, so {"valgrind"} runs "valgrind <agent> -v".
  agent_ = std::make_unique<Child>(argv, dir_, env, dir_ / "agent.log");
}

int AgentBox::Stop(int signal) {
  if (!agent_) return -1;
  int status = agent_->Stop(signal, 60s);
  // Dropping the child makes a second Stop return -1.
  agent_.reset();
  return status;
}

std::string AgentBox::Log() const { return ReadAll(dir_ / "agent.log"); }

int AgentBox::CountInLog(const std::string& text) const {
  std::string log = Log();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs 3 times in "aaaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool AgentBox::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count) {
  return WaitFor([&] { return CountInLog(text) >= count; }, timeout);
}

std::map<std::string, std::string> AgentBox::Config() const {
  std::map<std::string, std::string> values;
  std::istringstream in(ReadAll(dir_ / "tillnex.conf"));
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    // The line is split at its first '=', so a value may itself contain '='. Lines without '=' are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::vector<double> AgentBox::ListingTimes() const {
  std::vector<double> times;
  std::istringstream in(ReadAll(dir_ / "usb" / "calls.log"));
  for (std::string line; std::getline(in, line);) {
    std::size_t sp = line.find(' ');
    // Call log lines are "<seconds> <kind>". Only "list" entries give a time, so "12.5 list" adds
    // 12.5.
    if (sp != std::string::npos && line.substr(sp + 1) == "list") times.push_back(std::stod(line.substr(0, sp)));
  }
  return times;
}

std::map<std::string, int> AgentBox::LsusbCalls(double from, double to) const {
  std::map<std::string, int> calls;
  std::istringstream in(ReadAll(dir_ / "usb" / "calls.log"));
  for (std::string line; std::getline(in, line);) {
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    double at = std::stod(line.substr(0, sp));
    // The half-open range means that adjacent windows never count the same call twice.
    if (at >= from && at < to) ++calls[line.substr(sp + 1)];
  }
  return calls;
}

common::Result<std::string> Enrol(AgentBox& box, BackendSim& sim, const std::function<void()>& beforeAttach,
                                  std::chrono::seconds timeout) {
  std::map<std::string, std::string> conf;
  bool registered = WaitFor(
      [&] {
        // Config is read again on each poll, so `conf` keeps the last read values for the attach
        // step below.
        conf = box.Config();
        return !conf["TILLNEX_ACTIVATION_CODE"].empty() && !conf["TILLNEX_TILLNEX_ID"].empty();
      },
      timeout);
  if (!registered) return common::Fail("the agent did not register with the back-end:\n" + box.Log());
  if (beforeAttach) beforeAttach();
  if (!sim.Attach(conf["TILLNEX_ACTIVATION_CODE"])) return common::Fail("the simulator refused the attachment");
  const std::string id = conf["TILLNEX_TILLNEX_ID"];
  // An agent with id 7 is served once "Open queue: 7-main" appears in its log.
  if (!box.WaitForLog("Open queue: " + id + "-main", timeout)) {
    return common::Fail("the agent did not serve its queue:\n" + box.Log());
  }
  return id;
}

}  // namespace bench
