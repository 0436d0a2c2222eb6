// The pieces of the end-to-end tests: the real agent as a child process in a
// working directory of its own, the back-end simulator, a stand-in lsusb on
// PATH, raw print queues on the machine's CUPS scheduler whose device writes
// every job to a file (support/cups_queue.h), and device-manager messages on
// netlink.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/background_process.h"
#include "support/cups_queue.h"

namespace e2e {

using namespace std::chrono_literals;

// USB ids "<vendor>:<product>" that no other test process uses at the same
// time: the product id comes from the process id. Print queues are named
// after the ids and are machine-wide.
std::string UsbId(const std::string& vendor);
// "<vendor>-<product>" for ids "<vendor>:<product>".
std::string PrintQueueOf(const std::string& usbId);

// A child process with its standard output and error in one file. The
// test's own TILLNEX_* variables (but TILLNEX_TEST_*) are not handed down.
class Child : public common::BackgroundProcess {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
        const std::map<std::string, std::string>& env, const std::filesystem::path& output);
};

// The back-end simulator on a free port of 127.0.0.1.
class BackendSim {
 public:
  // Boxes get ids from firstId on (0: a number no other test run uses, so
  // queue names never collide on the shared broker). extraArgs go to the
  // simulator's command line (e.g. {"--token-prefix", "..."}).
  explicit BackendSim(const std::string& connectionString, long long firstId = 0, int port = 0,
                      std::vector<std::string> extraArgs = {});
  ~BackendSim();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  void Stop();
  void Start();  // again, on the same port (state starts empty)

  nlohmann::json Boxes();
  nlohmann::json Peripherals();
  bool Attach(const std::string& activationCode);
  bool SetMode(const std::string& mode);
  // Every peripheral registration waits this long before it is recorded.
  bool SetRegistrationDelay(std::chrono::milliseconds delay);

 private:
  std::string connectionString_;
  long long firstId_;
  int port_;
  std::vector<std::string> extraArgs_;
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
};

// A working directory with ".env", the stand-in lsusb on PATH, the print
// queues of its printers, and the agent run in it.
class AgentBox {
 public:
  explicit AgentBox(const std::string& coreApiUrl);
  ~AgentBox();

  const std::filesystem::path& dir() const { return dir_; }

  // Makes the raw print queue of the printer with these USB ids ("vid:pid");
  // extra lpadmin arguments as CaptureQueue takes them. Fails the test when
  // the queue cannot be made.
  testing_support::CaptureQueue& AddPrinter(const std::string& usbId, const std::vector<std::string>& lpadminArgs = {});
  testing_support::CaptureQueue& Printer(const std::string& usbId);

  // The stand-in lsusb lists these devices ("vid:pid" -> product name).
  void SetUsbBus(const std::map<std::string, std::string>& devices);
  void SetAllowList(const std::string& text);
  // Takes the stand-in lsusb off PATH, so that the system's lsusb lists the
  // bus (for instance one that umockdev emulates).
  void UseSystemLsusb();
  // The stand-in lsusb's calls so far, one entry a call: its arguments
  // joined by blanks ("" for the listing).
  std::vector<std::string> LsusbCalls() const;

  // Starts the agent with -v; extra environment on top of the box's own.
  void Start(const std::map<std::string, std::string>& extraEnv = {},
             const std::vector<std::string>& prefix = {});
  int Stop(int signal = SIGTERM);
  bool running() { return agent_ && agent_->running(); }
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }  // -1 when not started

  // The agent's threads now (0 when it is not running).
  int Threads() const;

  std::string Log() const;
  // Waits until the log holds the text at least `count` times.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count = 1);
  int CountInLog(const std::string& text) const;

  std::map<std::string, std::string> Config() const;  // "tillnex.conf" as key -> value

  struct Job {
    std::string queue;
    std::string bytes;
    int id = 0;  // the spooler's job id
  };
  // The jobs the box's print queues have printed, in the order the spooler
  // took them (by job id, across the queues).
  std::vector<Job> Jobs() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path binDir_;
  std::unique_ptr<Child> agent_;
  int runs_ = 0;
  std::map<std::string, std::unique_ptr<testing_support::CaptureQueue>> printers_;  // by USB ids
};

// A raw print queue "<vendor id>-<product id>" on the machine's CUPS, as the
// agent's receipt printer with those ids would have, whose device writes each
// job's bytes unchanged (testing_support::CaptureQueue), read as one stream.
// Removed again with the object.
class CupsPrinter {
 public:
  CupsPrinter(const std::string& vendorId, const std::string& productId);

  bool ok() const { return queue_.ok(); }
  const std::string& queue() const { return queue_.name(); }
  // Every byte that reached the printer so far, jobs in order.
  std::string Output() const;
  // Waits until no job of this queue is pending any more, then returns Output().
  std::string SettledOutput(std::chrono::milliseconds timeout = 20s) const;

 private:
  testing_support::CaptureQueue queue_;
};

// The properties of a device-manager event about a USB device, as the host's
// rules give them: DEVICETYPE "LP" (receipt printer) or "HID", the ids,
// manufacturer "Test", the product name and a device node.
std::map<std::string, std::string> DeviceEvent(const std::string& action, const std::string& type,
                                               const std::string& vendorId,
                                               const std::string& productId,
                                               const std::string& product = "Receipt Printer");

// A device-manager message on multicast group 2, with explicit sender
// credentials (uid 0 is the device manager).
void SendUevent(const std::map<std::string, std::string>& props, uid_t uid = 0);

}  // namespace e2e
