#include "broker_watch.h"

#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "child.h"
#include "common/process.h"

namespace bench {
namespace fs = std::filesystem;

std::optional<pid_t> BrokerNode::BeamPid() const {
  std::string text = ReadAll(Base / "node.pid");
  try {
    pid_t pid = static_cast<pid_t>(std::stol(text));
    if (pid > 0 && ::kill(pid, 0) == 0) return pid;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<BrokerNode> BrokerNode::Parse(const std::string& text) {
  std::smatch m;
  static const std::regex re(R"(^([A-Za-z0-9_-]+):([0-9]+):([0-9]+):(/.+)$)");
  if (!std::regex_match(text, m, re)) return std::nullopt;
  BrokerNode node;
  node.Name = m[1];
  node.Port = std::stoi(m[2]);
  node.DistPort = std::stoi(m[3]);
  node.Base = std::string(m[4]);
  return node;
}

namespace {

// The fields of /proc/PID/stat after the command name, from field 3 on.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<ProcCpu> ReadProcCpu(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return std::nullopt;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // utime, stime, cutime, cstime are fields 14 to 17; the vector starts at 3.
  auto at = [&](int field) { return std::stod((*fields)[static_cast<std::size_t>(field - 3)]) / tick; };
  return ProcCpu{at(14) + at(15), at(16) + at(17)};
}

namespace {

std::optional<long> StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> ReadRssKiB(pid_t pid) { return StatusValue(pid, "VmRSS"); }

std::optional<int> ReadThreads(pid_t pid) {
  auto n = StatusValue(pid, "Threads");
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

common::Result<std::string> Rabbitmqctl(const BrokerNode& node, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"rabbitmqctl", "-n", node.Node(), "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = common::RunProcess(argv, common::ChildOutput::kCapture, std::chrono::seconds(60));
  if (!run) return std::unexpected(run.error());
  if (run->exit_status != 0) {
    return common::Fail(fmt::format("rabbitmqctl {} failed ({})", args.empty() ? "" : args[0], run->exit_status));
  }
  return run->output;
}

common::Result<Churn> ReadChurn(const BrokerNode& node) {
  const auto before = std::chrono::steady_clock::now();
  auto out = Rabbitmqctl(node, {"eval", "ets:tab2list(connection_churn_metrics)."});
  const auto after = std::chrono::steady_clock::now();
  if (!out) return std::unexpected(out.error());
  // [{'name@localhost',1,1,3,3,3,1,0}]
  std::smatch m;
  static const std::regex re(R"(\{[^,]+,(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\})");
  if (!std::regex_search(*out, m, re)) return common::Fail("unexpected churn counters: " + *out);
  Churn c;
  c.ConnectionsOpened = std::stoll(m[1]);
  c.ConnectionsClosed = std::stoll(m[2]);
  c.ChannelsOpened = std::stoll(m[3]);
  c.ChannelsClosed = std::stoll(m[4]);
  c.QueuesDeclared = std::stoll(m[5]);
  c.QueuesCreated = std::stoll(m[6]);
  c.QueuesDeleted = std::stoll(m[7]);
  c.At = before + (after - before) / 2;
  return c;
}

namespace {

long CountLines(const std::string& text) {
  long n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ++n;
  }
  return n;
}

}  // namespace

common::Result<OpenCounts> ReadOpenCounts(const BrokerNode& node) {
  auto connections = Rabbitmqctl(node, {"list_connections", "--no-table-headers", "pid"});
  if (!connections) return std::unexpected(connections.error());
  auto channels = Rabbitmqctl(node, {"list_channels", "--no-table-headers", "pid"});
  if (!channels) return std::unexpected(channels.error());
  return OpenCounts{CountLines(*connections), CountLines(*channels)};
}

common::Result<NodeMemory> ReadNodeMemory(const BrokerNode& node) {
  auto out = Rabbitmqctl(node, {"status", "--formatter", "json"});
  if (!out) return std::unexpected(out.error());
  auto status = nlohmann::json::parse(*out, nullptr, false);
  if (!status.is_object() || !status.contains("memory") || !status["memory"].is_object()) {
    return common::Fail("unexpected status output");
  }
  const auto& memory = status["memory"];
  auto bytes = [&](const nlohmann::json& j, const char* key) -> long long {
    return j.contains(key) && j[key].is_number() ? j[key].get<long long>() : 0;
  };
  NodeMemory m;
  if (memory.contains("total") && memory["total"].is_object()) m.Erlang = bytes(memory["total"], "erlang");
  for (const char* key : {"connection_readers", "connection_writers", "connection_channels", "connection_other"}) {
    m.Connections += bytes(memory, key);
  }
  m.QueueProcesses = bytes(memory, "queue_procs");
  return m;
}

// ---------------------------------------------------------------------------

QueueProbe::~QueueProbe() { Close(); }

void QueueProbe::Close() {
  if (state_ != nullptr) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  drop();
}

void QueueProbe::drop() {
  if (state_ != nullptr) amqp_destroy_connection(state_);
  state_ = nullptr;
  channelOpen_ = false;
}

bool QueueProbe::ensureOpen() {
  if (state_ != nullptr && channelOpen_) return true;
  if (state_ == nullptr) {
    std::vector<char> buf(url_.begin(), url_.end());
    buf.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return false;
    if (info.vhost == nullptr || info.vhost[0] == '\0') info.vhost = const_cast<char*>("/");
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    timeval connectTimeout{2, 0};
    if (socket == nullptr ||
        amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout) != AMQP_STATUS_OK) {
      drop();
      return false;
    }
    timeval rpcTimeout{10, 0};
    amqp_set_rpc_timeout(state_, &rpcTimeout);
    amqp_rpc_reply_t login =
        amqp_login(state_, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      drop();
      return false;
    }
    channel_ = 0;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(amqp_get_sockfd(state_), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      ports_.insert(ntohs(local.sin_port));
    }
  }
  channel_ = channel_ >= 60000 ? 1 : channel_ + 1;
  amqp_channel_open(state_, channel_);
  if (amqp_get_rpc_reply(state_).reply_type != AMQP_RESPONSE_NORMAL) {
    drop();
    return false;
  }
  channelOpen_ = true;
  ++channelsOpened_;
  return true;
}

std::optional<uint32_t> QueueProbe::Consumers(const std::string& queue) {
  if (!ensureOpen()) return std::nullopt;
  amqp_bytes_t name{queue.size(), const_cast<char*>(queue.data())};
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(state_, channel_, name, /*passive=*/1, 0, 0, 0,
                                                   amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL && ok != nullptr) return ok->consumer_count;
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t closeOk{};
    if (amqp_send_method(state_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk) == AMQP_STATUS_OK) {
      channelOpen_ = false;  // the next call opens the next number
      return std::nullopt;
    }
  }
  drop();
  return std::nullopt;
}

}  // namespace bench
