#include "support/fake_amqp_peer.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The peer sends a heartbeat this often once the connection is open (the
// client asks for 10 s and gives up after twice that without a frame).
constexpr auto kHeartbeatEvery = std::chrono::seconds(2);

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

uint16_t GetU16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

// One method frame, encoded with the library's own codec.
std::string MethodFrame(uint16_t channel, amqp_method_number_t id, void* decoded) {
  char args[4096];
  int len = amqp_encode_method(id, decoded, amqp_bytes_t{sizeof args, args});
  if (len < 0) return {};
  std::string frame;
  frame += static_cast<char>(AMQP_FRAME_METHOD);
  PutU16(frame, channel);
  PutU32(frame, static_cast<uint32_t>(len + 4));
  PutU32(frame, id);
  frame.append(args, static_cast<std::size_t>(len));
  frame += static_cast<char>(AMQP_FRAME_END);
  return frame;
}

std::string HeartbeatFrame() {
  std::string frame;
  frame += static_cast<char>(AMQP_FRAME_HEARTBEAT);
  PutU16(frame, 0);
  PutU32(frame, 0);
  frame += static_cast<char>(AMQP_FRAME_END);
  return frame;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeAmqpPeer::FakeAmqpPeer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeAmqpPeer::~FakeAmqpPeer() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();  // no session is added after this
  DropConnections();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string FakeAmqpPeer::Url() const {
  return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<int> FakeAmqpPeer::Prefetches() const {
  std::lock_guard lock(mu_);
  return prefetches_;
}

void FakeAmqpPeer::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
}

void FakeAmqpPeer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int number = connections_++;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    sessions_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeAmqpPeer::serve(int fd, int number) {
  amqp_pool_t pool;
  init_amqp_pool(&pool, 4096);
  std::string in;
  bool headerSeen = false;
  bool open = false;  // connection.open answered: heartbeats from now on
  bool done = false;
  int channelOpensHere = 0;
  auto lastHeartbeat = Clock::now();

  // Answers one method; false ends the session.
  auto onMethod = [&](uint16_t channel, amqp_method_number_t id, void* decoded) -> bool {
    switch (id) {
      case AMQP_CONNECTION_START_OK_METHOD: {
        amqp_connection_tune_t tune{};
        tune.channel_max = 2047;
        tune.frame_max = 131072;
        tune.heartbeat = 10;
        return SendAll(fd, MethodFrame(0, AMQP_CONNECTION_TUNE_METHOD, &tune));
      }
      case AMQP_CONNECTION_TUNE_OK_METHOD:
        return true;
      case AMQP_CONNECTION_OPEN_METHOD: {
        amqp_connection_open_ok_t ok{};
        ok.known_hosts = amqp_empty_bytes;
        if (!SendAll(fd, MethodFrame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok))) return false;
        open = true;
        lastHeartbeat = Clock::now();
        return !(script_.dropAfterConnectionOpenOk && script_.dropAfterConnectionOpenOk(number));
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        (void)SendAll(fd, MethodFrame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
        return false;
      }
      case AMQP_CONNECTION_CLOSE_OK_METHOD:
        return false;
      case AMQP_CHANNEL_OPEN_METHOD: {
        const int index = channelOpensHere++;
        ++channelOpens_;
        amqp_channel_open_ok_t ok{};
        ok.channel_id = amqp_empty_bytes;
        std::string out = MethodFrame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
        const AfterChannelOpen after = script_.afterChannelOpenOk
                                           ? script_.afterChannelOpenOk(number, index)
                                           : AfterChannelOpen::kNothing;
        if (after == AfterChannelOpen::kCloseChannel) {
          amqp_channel_close_t close{};
          close.reply_code = 505;
          close.reply_text = amqp_cstring_bytes("UNEXPECTED_FRAME - closed by the fake peer");
          out += MethodFrame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
        }
        if (!SendAll(fd, out)) return false;
        return after != AfterChannelOpen::kDropConnection;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        return SendAll(fd, MethodFrame(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
      }
      case AMQP_QUEUE_DECLARE_METHOD: {
        ++queueDeclares_;
        if (script_.silentOnQueueDeclare) return true;
        auto* m = static_cast<amqp_queue_declare_t*>(decoded);
        const std::string name(static_cast<const char*>(m->queue.bytes), m->queue.len);
        if (m->passive && name.starts_with("missing")) {
          amqp_channel_close_t close{};
          close.reply_code = 404;
          close.reply_text = amqp_cstring_bytes("NOT_FOUND - no such queue");
          close.class_id = AMQP_QUEUE_DECLARE_METHOD >> 16;
          close.method_id = AMQP_QUEUE_DECLARE_METHOD & 0xffff;
          return SendAll(fd, MethodFrame(channel, AMQP_CHANNEL_CLOSE_METHOD, &close));
        }
        amqp_queue_declare_ok_t ok{};
        ok.queue = m->queue.len > 0 ? m->queue : amqp_cstring_bytes("amq.gen-fake");
        if (m->nowait) return true;
        return SendAll(fd, MethodFrame(channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok));
      }
      case AMQP_BASIC_QOS_METHOD: {
        auto* m = static_cast<amqp_basic_qos_t*>(decoded);
        {
          std::lock_guard lock(mu_);
          prefetches_.push_back(m->prefetch_count);
        }
        amqp_basic_qos_ok_t ok{};
        return SendAll(fd, MethodFrame(channel, AMQP_BASIC_QOS_OK_METHOD, &ok));
      }
      case AMQP_BASIC_CONSUME_METHOD: {
        auto* m = static_cast<amqp_basic_consume_t*>(decoded);
        ++consumes_;
        if (m->nowait) return true;
        amqp_basic_consume_ok_t ok{};
        ok.consumer_tag = m->consumer_tag.len > 0 ? m->consumer_tag
                                                  : amqp_cstring_bytes("amq.ctag-fake");
        return SendAll(fd, MethodFrame(channel, AMQP_BASIC_CONSUME_OK_METHOD, &ok));
      }
      default:  // acks, publishes and the rest: read and dropped
        return true;
    }
  };

  while (!stop_ && !done) {
    if (open && Clock::now() - lastHeartbeat >= kHeartbeatEvery) {
      if (!SendAll(fd, HeartbeatFrame())) break;
      lastHeartbeat = Clock::now();
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));

    if (!headerSeen) {
      if (in.size() < 8) continue;
      if (in.compare(0, 4, "AMQP") != 0) break;
      in.erase(0, 8);
      headerSeen = true;
      amqp_connection_start_t start{};
      start.version_major = 0;
      start.version_minor = 9;
      start.server_properties = amqp_empty_table;
      start.mechanisms = amqp_cstring_bytes("PLAIN");
      start.locales = amqp_cstring_bytes("en_US");
      if (!SendAll(fd, MethodFrame(0, AMQP_CONNECTION_START_METHOD, &start))) break;
    }
    // Every whole frame in the buffer.
    while (!done && in.size() >= 7) {
      const uint32_t size = GetU32(in.data() + 3);
      if (in.size() < 7 + size + 1) break;
      const auto type = static_cast<uint8_t>(in[0]);
      const uint16_t channel = GetU16(in.data() + 1);
      if (type == AMQP_FRAME_METHOD && size >= 4) {
        const amqp_method_number_t id = GetU32(in.data() + 7);
        void* decoded = nullptr;
        amqp_bytes_t args{size - 4, in.data() + 11};
        if (amqp_decode_method(id, &pool, args, &decoded) != AMQP_STATUS_OK ||
            !onMethod(channel, id, decoded)) {
          done = true;
        }
        recycle_amqp_pool(&pool);
      }
      in.erase(0, 7 + size + 1);
    }
  }
  empty_amqp_pool(&pool);
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

}  // namespace testing_support
