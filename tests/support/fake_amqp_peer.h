// A fake AMQP 0-9-1 broker on loopback for fault tests. It speaks just enough
// of the protocol for the agent's client (the handshake, channel open and
// close, queue.declare, basic.qos, basic.consume; publishes and acks are read
// and dropped) and misbehaves at moments a test chooses: it drops a connection
// right after connection.open-ok, closes a channel (or drops the connection)
// right after channel.open-ok, or never answers queue.declare while it keeps
// the heartbeat going. A passive declaration of a queue named "missing..."
// is refused with 404, which closes the channel.
//
// Each accepted connection is served by a thread of its own; the script's
// functions are called from those threads. The counters may be read from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FakeAmqpPeer {
 public:
  // What the peer does right after it answered a channel.open.
  enum class AfterChannelOpen {
    kNothing,
    kCloseChannel,    // channel.close (an error) in the same write as the open-ok
    kDropConnection,  // the TCP connection closed right after the open-ok
  };

  struct Script {
    // Called with the connection's number (0 for the first accepted): true
    // drops it (TCP close) right after connection.open-ok.
    std::function<bool(int connection)> dropAfterConnectionOpenOk = nullptr;
    // Called with the connection's number and the number of the channel.open
    // on that connection (0 for its first).
    std::function<AfterChannelOpen(int connection, int channelOpen)> afterChannelOpenOk = nullptr;
    // Never answers queue.declare; the heartbeat goes on.
    bool silentOnQueueDeclare = false;
    // A passive queue.declare of a name that begins with "missing" is
    // answered as RabbitMQ answers it for a queue that does not exist: the
    // channel is closed with 404.
  };

  explicit FakeAmqpPeer(Script script);
  ~FakeAmqpPeer();
  FakeAmqpPeer(const FakeAmqpPeer&) = delete;
  FakeAmqpPeer& operator=(const FakeAmqpPeer&) = delete;

  int port() const { return port_; }
  // amqp://guest:guest@127.0.0.1:<port>/
  std::string Url() const;

  int Connections() const { return connections_; }      // accepted so far
  int ChannelOpens() const { return channelOpens_; }    // channel.open answered
  int QueueDeclares() const { return queueDeclares_; }  // queue.declare received
  int Consumes() const { return consumes_; }            // basic.consume answered
  // The prefetch counts of every basic.qos received, in order.
  std::vector<int> Prefetches() const;

  // Closes every connection open now (TCP close, no AMQP close).
  void DropConnections();

 private:
  void acceptLoop();
  void serve(int fd, int number);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> channelOpens_{0};
  std::atomic<int> queueDeclares_{0};
  std::atomic<int> consumes_{0};
  mutable std::mutex mu_;
  std::vector<int> prefetches_;  // guarded by mu_
  std::vector<int> openFds_;     // guarded by mu_; a session closes its own
  std::vector<std::thread> sessions_;  // guarded by mu_
  std::thread acceptThread_;
};

}  // namespace testing_support
