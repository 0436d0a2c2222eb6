// The AMQP client under the self-healing records of connection.h: one broker
// connection and its channels on rabbitmq-c.
//
// A ClientConnection is one dialled connection. It never heals: once it has
// shut down (the broker closed it, the network failed, or the program closed
// it) every operation on it and on its channels returns the closed error, and
// a new dial makes a new ClientConnection.
//
// Threading: rabbitmq-c is not thread-safe, so each ClientConnection runs one
// I/O thread that owns the socket and the library state and makes every
// library call. It wakes on a command (eventfd) or on data from the broker,
// and at least once a second to keep the heartbeat. The public operations of
// both classes may be called from any thread except that I/O thread: they
// post a command and wait for its result. The I/O thread never blocks on a
// reader: deliveries are buffered per consumer, close notices per listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "rabbitmq/connection.h"

namespace rabbitmq {

// A close listener. When its connection or channel shuts down because of an
// error it receives exactly one notice (that error) and is then closed; after
// an orderly close by the program it is closed without a notice. A listener
// handed out after the shut-down is closed at once. Buffered: the I/O thread
// never waits for the listener's reader.
using CloseListener = common::Channel<common::Error>;

// The client's own stream of one subscription: buffered without limit (the
// broker's prefetch limit bounds it); closed when the channel shuts down or
// the broker cancels the consumer.
using ConsumerStream = common::Channel<Delivery>;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Dials with the connection's settings: amqp or amqps (TLS with the
  // broker's certificate and host name verified against the system's trust
  // store), PLAIN login, the URI's virtual host ("/" when the URI names
  // none), heartbeat 10 s requested, 30 s for the TCP connect, 30 s for the
  // handshakes. Starts the I/O thread on success.
  static common::Result<std::shared_ptr<ClientConnection>> Dial(const std::string& url);

  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Opens a new channel; the closed error once the connection has shut down.
  common::Result<std::shared_ptr<ClientChannel>> OpenChannel();

  // Orderly close (connection.close, 200); listeners are closed without a
  // notice. The closed error if the connection has already shut down.
  common::Status Close();

  std::shared_ptr<CloseListener> NotifyClose();
  bool IsClosed() const;
  int LocalPort() const { return localPort_; }

  struct Io;  // the I/O thread's own state (client.cpp)

 private:
  friend class ClientChannel;
  ClientConnection(std::unique_ptr<Io> io, int localPort);

  // Runs fn on the I/O thread and waits for it. fn gets nullptr when the
  // connection has shut down before it could run.
  void call(std::function<void(Io*)> fn);
  bool post(std::function<void(Io*)> fn);
  void run();
  void shutdown(const common::Error* error);

  std::unique_ptr<Io> io_;  // touched only by the I/O thread
  const int localPort_;
  const int wakeFd_;
  mutable common::Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void(Io*)>> commands_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<CloseListener>> listeners_ GUARDED_BY(mu_);
};

class ClientChannel {
 public:
  ClientChannel(std::shared_ptr<ClientConnection> conn, uint16_t id);
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  uint16_t Id() const { return id_; }
  bool IsClosed() const;

  // queue.declare; with passive set it only asks about an existing queue.
  common::Result<QueueState> QueueDeclare(const std::string& queue, bool passive, bool durable,
                                          bool autoDelete, bool exclusive, bool noWait,
                                          const Table& args);
  common::Status Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);
  // basic.consume; the stream carries the subscription's deliveries. With
  // `into`, the I/O thread puts the deliveries straight into that stream
  // instead (so it must be buffered) and never closes it; the returned stream
  // then carries nothing and only closes when the subscription ends.
  common::Result<std::shared_ptr<ConsumerStream>> Consume(
      const std::string& queue, const std::string& consumer, bool autoAck, bool exclusive,
      bool noLocal, bool noWait, const Table& args,
      std::shared_ptr<ConsumerStream> into = nullptr);
  common::Status Publish(const std::string& exchange, const std::string& key, bool mandatory,
                         bool immediate, const Publishing& msg);
  common::Status Ack(uint64_t deliveryTag, bool multiple);
  // Publish, then acknowledge deliveryTag (also when publishing failed), in
  // one turn of the I/O thread. The publishing's result; the ack's is dropped.
  common::Status PublishAndAck(const std::string& exchange, const std::string& key,
                               const Publishing& msg, uint64_t deliveryTag);
  // Orderly close (channel.close, 200); the closed error if already shut down.
  common::Status Close();
  std::shared_ptr<CloseListener> NotifyClose();

 private:
  friend class ClientConnection;
  friend struct ClientConnection::Io;
  // Marks the channel shut down (I/O thread): ends its consumer streams and
  // tells its listeners, with the error or without a notice.
  void shutdown(const common::Error* error);
  // A subscription: where its deliveries go, and the stream that closes when
  // it ends (the same stream unless Consume was given one to fill).
  struct Subscription {
    std::shared_ptr<ConsumerStream> deliveries;
    std::shared_ptr<ConsumerStream> ended;
  };
  void addConsumer(const std::string& tag, Subscription subscription);
  std::shared_ptr<ConsumerStream> consumer(const std::string& tag);
  void cancelConsumer(const std::string& tag);

  const std::shared_ptr<ClientConnection> conn_;
  const uint16_t id_;
  mutable common::Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<CloseListener>> listeners_ GUARDED_BY(mu_);
  std::map<std::string, Subscription> consumers_ GUARDED_BY(mu_);
};

}  // namespace rabbitmq
