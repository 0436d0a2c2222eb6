// Hot-plug events from the device manager (udev), read from the kernel's
// kobject-uevent netlink socket on multicast group 2, where the device
// manager republishes every event it has processed.
//
// Only messages whose sender the kernel reports as root (uid 0) are accepted,
// as the device manager's own library does; anything else is dropped
// silently.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/error.h"

namespace agent {

struct UeventEvent {
  std::string action;                         // lower case: add, remove, change, ...
  std::string devpath;                        // DEVPATH
  std::map<std::string, std::string> env;     // every KEY=VALUE property
};

// One device-manager message ("libudev" header, then NUL-separated
// KEY=VALUE properties) turned into an event.
common::Result<UeventEvent> ParseUdevMessage(std::string_view message);

// A rule set: a rule matches when its action pattern (if any) and each of its
// property patterns find a match (regex search, unanchored) in the event; a
// property the event lacks makes the rule fail. The set matches when any rule
// does.
class UdevMatcher {
 public:
  struct Rule {
    std::string action_text;
    std::optional<std::regex> action;
    std::vector<std::pair<std::string, std::regex>> env;
    std::vector<std::pair<std::string, std::string>> env_text;
  };

  static common::Result<UdevMatcher> FromJson(std::string_view json);
  bool Matches(const UeventEvent& event) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

// The agent's fixed rule set: add/HID, add/LP, remove/LP.
common::Result<UdevMatcher> getUdevMatcher();

// The netlink socket, unconnected until Connect. Close may be called from
// another thread while a monitor reads it; it ends the monitor.
class UeventConn {
 public:
  UeventConn() = default;
  ~UeventConn();
  UeventConn(const UeventConn&) = delete;
  UeventConn& operator=(const UeventConn&) = delete;

  common::Status Connect();
  void Close();
  int fd() const { return fd_; }

 private:
  // Atomic: Close may run on the shutdown task while Connect still runs.
  std::atomic<int> fd_{-1};
  std::atomic<int> wake_fd_{-1};  // eventfd that Close signals
  friend class UdevMonitor;
};

// The kernel dropped messages because the socket's receive queue was full
// (ENOBUFS): events were lost. Monitoring goes on; what the lost events
// announced is for the next USB scan to find.
struct UeventsLost {
  std::string text;  // the read's error text
};

// What the monitor hands to the handler: an accepted event, a failure, or the
// news that events were lost (once per overrun the kernel reports).
using HotplugItem = std::variant<UeventEvent, common::Error, UeventsLost>;
// Unbuffered: the monitor waits until the handler takes each item.
using HotplugQueue = common::Channel<HotplugItem>;

// Reads the socket in a thread of its own, hands every event that the matcher
// accepts (and every failure, and every overrun) to the queue, until Stop or
// a read failure.
class UdevMonitor {
 public:
  static std::unique_ptr<UdevMonitor> Start(UeventConn& conn, HotplugQueue& queue, UdevMatcher matcher);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;
  void Stop();

 private:
  UdevMonitor() = default;
  void Run(UeventConn& conn, HotplugQueue& queue, UdevMatcher matcher);
  std::thread thread_;
  int stop_fd_ = -1;
};

}  // namespace agent
