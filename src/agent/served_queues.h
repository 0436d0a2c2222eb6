// The request queues this agent process serves: one service per queue.
//
// A queue enters the registry when a service for it is started and leaves it
// only when that service's Serve returns, which happens when its set-up failed
// (no channel, declaration or QoS refused); a service that got as far as
// consuming keeps its channel and subscription alive by itself for the rest of
// the process. So a queue in the registry is served by this process, or is
// being set up, and is never served a second time; the broker is asked about
// consumers only for queues outside it (another consumer elsewhere then counts
// as served). The next check tries again a queue whose set-up failed.
//
// Safe to use from any thread: the main loop, the hot-plug handler and the
// service tasks all reach the one registry.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace agent {

enum class ServedKind { kBox, kPeripheral };

struct ServedQueue {
  std::string Queue;
  ServedKind Kind = ServedKind::kBox;
  // A copy of the record whose Action answers the queue; empty for the box's
  // own queue.
  peripheral::Peripheral Device;
  std::chrono::system_clock::time_point Since;  // when the service was started
};

class ServedQueues {
 public:
  ServedQueues() = default;
  ServedQueues(const ServedQueues&) = delete;
  ServedQueues& operator=(const ServedQueues&) = delete;

  // Enters the queue (Since is set to now). False, and nothing changes, when
  // the queue is in the registry already.
  bool Claim(ServedQueue entry) EXCLUDES(mu_);
  // Takes the queue out again; a queue that is not in is ignored.
  void Release(const std::string& queue) EXCLUDES(mu_);
  bool Contains(const std::string& queue) const EXCLUDES(mu_);
  // Copies of every entry, ordered by queue name.
  std::vector<ServedQueue> Snapshot() const EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  std::map<std::string, ServedQueue> queues_ GUARDED_BY(mu_);
};

// The process's one registry; lives until the process ends (never destroyed).
ServedQueues& Served();

// Claims entry.Queue and starts a task that runs conn->Serve on it with the
// handler; the entry leaves the registry when Serve returns. Returns at once:
// true when a service was started, false when the queue is served (or being
// set up) by this process already.
bool startService(std::shared_ptr<rabbitmq::Connection> conn, ServedQueue entry,
                  rabbitmq::ActionHandler handler);

}  // namespace agent
