// The pieces that a benchmark run is made of: the back-end simulator, and an
// agent box (a working directory with ".env", a stand-in lsusb on PATH, a
// scripted USB bus, raw print queues on the machine's CUPS scheduler whose
// device writes each job to a file, and the real agent run in it).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "common/error.h"

namespace bench {

struct Paths {
  std::filesystem::path Agent;      // the tillnex binary
  std::filesystem::path Simulator;  // tillnex-backend-sim
  std::filesystem::path Responder;  // tillnex-bench-responder
  std::filesystem::path Lsusb;      // the stand-in lsusb
  std::string AmqpUrl;
};

class BackendSim {
 public:
  static common::Result<std::unique_ptr<BackendSim>> Start(const Paths& paths, long long firstId,
                                                           const std::filesystem::path& log);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Attaches the box with that activation code to a store.
  bool Attach(const std::string& activationCode);

 private:
  BackendSim() = default;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

class AgentBox {
 public:
  // A fresh directory under /tmp; removed again unless `keep`.
  static common::Result<std::unique_ptr<AgentBox>> Create(const Paths& paths, const std::string& coreApiUrl,
                                                         bool keep);
  ~AgentBox();
  AgentBox(const AgentBox&) = delete;
  AgentBox& operator=(const AgentBox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The stand-in lsusb lists these devices ("vid:pid" -> product name).
  void SetUsbBus(const std::map<std::string, std::string>& devices);
  // Makes the raw CUPS queue "<vid>-<pid>" of a printer ("vid:pid"); its jobs
  // land as files under printer-jobs/. Deleted with the box.
  common::Status AddPrintQueue(const std::string& vidPid);
  // Adds a line KEY=VALUE to ".env" (before Start).
  void AddToEnv(const std::string& key, const std::string& value);

  // Starts the agent with -v, its output in agent.log; `prefix` runs it under
  // another program (valgrind).
  void Start(const std::vector<std::string>& prefix = {});
  int Stop(int signal);
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }
  bool running() { return agent_ && agent_->running(); }

  std::string Log() const;
  int CountInLog(const std::string& text) const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count = 1);
  std::map<std::string, std::string> Config() const;  // "tillnex.conf"

  // Start times (epoch seconds) of the listings the stand-in lsusb saw, and
  // the number of calls of each kind ("list", "verbose", "device").
  std::vector<double> ListingTimes() const;
  // Calls of each kind that started in [from, to) (epoch seconds).
  std::map<std::string, int> LsusbCalls(double from, double to) const;

 private:
  AgentBox() = default;
  Paths paths_;
  std::filesystem::path dir_;
  bool keep_ = false;
  std::unique_ptr<Child> agent_;
  std::vector<std::string> printQueues_;
};

// Enrols a started agent with the simulator: waits for the auto-registration,
// runs `beforeAttach` (the bench samples the start-up footprint there),
// attaches the box and waits until its own queue is served. The box's id.
common::Result<std::string> Enrol(AgentBox& box, BackendSim& sim, const std::function<void()>& beforeAttach,
                                  std::chrono::seconds timeout);

}  // namespace bench
