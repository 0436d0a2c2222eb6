// What the fleet run reads about a RabbitMQ node and about processes from
// outside: CPU time and memory from /proc, the node's own counters through
// rabbitmqctl (RabbitMQ 3.10 without the management plugin), and whether
// queues have a consumer, asked over AMQP with passive declarations.
#pragma once

#include <sys/types.h>

#include <amqp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"

namespace bench {

// A private node started by scripts/private-broker.sh: NAME@localhost on
// 127.0.0.1:PORT, its state under BASE.
struct BrokerNode {
  std::string Name;  // short name; the node is Name@localhost
  int Port = 0;
  int DistPort = 0;
  std::filesystem::path Base;

  std::string Node() const { return Name + "@localhost"; }
  std::string Url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(Port) + "/"; }
  // The Erlang VM's pid while the node runs (from its pid file).
  std::optional<pid_t> BeamPid() const;
  // "NAME:PORT:DIST:BASE", as scripts/fleet.sh passes it.
  static std::optional<BrokerNode> Parse(const std::string& text);
};

// CPU time of a process in seconds, from /proc/PID/stat: its own threads,
// and its waited-for children (the agent's lsusb, bash and sed).
struct ProcCpu {
  double Own = 0;
  double Children = 0;
};
std::optional<ProcCpu> ReadProcCpu(pid_t pid);
// VmRSS in KiB.
std::optional<long> ReadRssKiB(pid_t pid);
std::optional<int> ReadThreads(pid_t pid);

// Runs `rabbitmqctl -n NODE -q ARGS...` (bounded: 60 s); its standard output.
common::Result<std::string> Rabbitmqctl(const BrokerNode& node, const std::vector<std::string>& args);

// The node's churn counters since it started (rabbit_core_metrics keeps them
// in the connection_churn_metrics table, with or without the management
// plugin). Passive declarations are not counted as declarations.
struct Churn {
  long long ConnectionsOpened = 0;
  long long ConnectionsClosed = 0;
  long long ChannelsOpened = 0;
  long long ChannelsClosed = 0;
  long long QueuesDeclared = 0;
  long long QueuesCreated = 0;
  long long QueuesDeleted = 0;
  std::chrono::steady_clock::time_point At;  // the middle of the query
};
common::Result<Churn> ReadChurn(const BrokerNode& node);

// Connections and channels open now (list_connections / list_channels).
struct OpenCounts {
  long Connections = 0;
  long Channels = 0;
};
common::Result<OpenCounts> ReadOpenCounts(const BrokerNode& node);

// The node's own account of its memory (rabbitmqctl status), in bytes: the
// Erlang VM's total, and what the connections (readers, writers, channels,
// the rest of them) and the queue processes hold of it.
struct NodeMemory {
  long long Erlang = 0;
  long long Connections = 0;
  long long QueueProcesses = 0;
};
common::Result<NodeMemory> ReadNodeMemory(const BrokerNode& node);

// Asks the broker, one passive queue.declare at a time, how many consumers
// each queue has. One connection and channel; a channel the broker closes
// (404: no such queue, or its home node is down) is replaced by the next
// number, and a lost connection is dialled again at the next call.
class QueueProbe {
 public:
  explicit QueueProbe(std::string url) : url_(std::move(url)) {}
  ~QueueProbe();
  QueueProbe(const QueueProbe&) = delete;
  QueueProbe& operator=(const QueueProbe&) = delete;

  // The consumer count; nothing when the queue cannot be inspected (no
  // connection, no such queue, its node down).
  std::optional<uint32_t> Consumers(const std::string& queue);
  bool Connected() const { return state_ != nullptr; }
  // Ends the connection (the next call dials again), so that the broker's
  // counts show only the fleet's own.
  void Close();
  // The local ports of every connection it made: the broker logs them as the
  // peer ports of its accepted connections.
  const std::set<int>& Ports() const { return ports_; }
  long ChannelsOpened() const { return channelsOpened_; }

 private:
  bool ensureOpen();
  void drop();

  std::string url_;
  amqp_connection_state_t state_ = nullptr;
  uint16_t channel_ = 0;
  bool channelOpen_ = false;
  std::set<int> ports_;
  long channelsOpened_ = 0;
};

}  // namespace bench
