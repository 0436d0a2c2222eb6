// Round trips of single requests, one at a time, and what they add up to.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "amqp_peer.h"
#include "common/error.h"

namespace bench {

struct Summary {
  int Count = 0;
  double MedianUs = 0;
  double P99Us = 0;
  double MeanUs = 0;
  double PerSecond = 0;  // one request at a time: 1 / mean
};

// Median and p99 by nearest rank.
Summary Summarise(std::vector<double> micros);

// A queue to send requests to, what to send and what the reply must be; the
// latencies recorded so far.
struct Target {
  Target(std::string name, std::string queue, std::string body, std::string expect)
      : Name(std::move(name)), Queue(std::move(queue)), Body(std::move(body)), Expect(std::move(expect)) {}
  std::string Name;
  std::string Queue;
  std::string Body;
  std::string Expect;
  std::vector<double> Micros;
  int Wrong = 0;  // replies with another body
  // What the responding process spent on the recorded requests: CPU time
  // and context switches (voluntary and preempted), summed over its threads.
  double CpuMicros = 0;
  long long Switches = 0;
};

// A requester with its own connection and exclusive reply queue.
class Requester {
 public:
  static common::Result<std::unique_ptr<Requester>> Open(const std::string& url);

  // Sends `count` requests to the target, each after the previous reply came
  // back; records their latencies when `record`. Fails when a reply does not
  // come within 10 s.
  common::Status Run(Target& target, int count, bool record);
  // Requests sent by Run so far, per queue name.
  long long Sent() const { return sent_; }
  AmqpSession& session() { return *session_; }

 private:
  std::unique_ptr<AmqpSession> session_;
  std::string replyQueue_;
  long long sent_ = 0;
};

}  // namespace bench
