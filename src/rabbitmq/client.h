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
// post a command and wait for its result, at most kCallTimeout: a call that
// runs out breaks the connection (its socket is shut down), so a broker that
// keeps the heartbeat going but never answers cannot hold a caller, and the
// connection's supervisor dials again. The I/O thread never blocks on a
// reader: deliveries are buffered per consumer, close notices per listener.
//
// Channel numbers: a new channel gets the lowest number that no open channel
// of the connection uses, so that the numbers (and the library's buffers,
// kept per number) stay as few as the channels open at one time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// How long a caller waits for one operation on a connection or channel
// (the broker's answer included) before the connection counts as broken.
inline constexpr std::chrono::seconds kCallTimeout{30};

// What a dial uses, read from an AMQP URI:
//   amqp[s]://[user[:password]@]host[:port][/vhost][?key=value&...]
// The scheme in any case; user, password and virtual host percent-decoded
// ("/" when the URI names no virtual host or an empty one). Query keys
// honoured (the others are ignored):
//   heartbeat=<seconds>         asked for instead of 10 (1..65535; 0, which
//                               would switch the heartbeat off, keeps 10: the
//                               heartbeat is how a dead network is noticed)
//   connection_timeout=<ms>     instead of 30 s, for the TCP connect and
//                               again for the handshakes
//   channel_max=<n>             at most this many channels (0: the broker's)
//   frame_max=<bytes>           at most this frame size (4096 and up)
//   cacertfile=<path>           amqps: trusted besides the system's store
//   certfile=<path>, keyfile=<path>  amqps: the client certificate
//   auth_mechanism=plain|external    the SASL mechanism (PLAIN by default)
struct DialSettings {
  bool Tls = false;
  std::string Host = "localhost";
  int Port = 5672;
  std::string User = "guest";
  std::string Password = "guest";
  std::string Vhost = "/";
  int Heartbeat = 10;
  std::chrono::milliseconds ConnectTimeout{30000};
  int ChannelMax = 0;
  int FrameMax = 131072;
  std::string CaCertFile;
  std::string CertFile;
  std::string KeyFile;
  bool ExternalAuth = false;
};

// The settings of a URI, or an error that never holds the password.
common::Result<DialSettings> ParseAmqpUri(std::string_view uri);

// A connection or channel just opened, with its first close listener: the
// listener is registered before anything could shut the handle down, so no
// shut-down between opening and watching goes unnoticed.
struct OpenedConnection {
  std::shared_ptr<ClientConnection> conn;
  std::shared_ptr<CloseListener> closed;
};
struct OpenedChannel {
  std::shared_ptr<ClientChannel> channel;
  std::shared_ptr<CloseListener> closed;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // Dials with the URI's settings (see DialSettings): amqp or amqps (TLS
  // with the broker's certificate and host name verified against the
  // system's trust store), PLAIN login, heartbeat 10 s requested, 30 s for
  // the TCP connect, 30 s for the handshakes, unless the URI says otherwise.
  // Client properties: the library's, with the capability
  // "consumer_cancel_notify", so that the broker cancels a consumer whose
  // queue is deleted instead of dropping it silently. Starts the I/O thread
  // on success, after the first close listener is in place.
  static common::Result<OpenedConnection> Dial(const std::string& url);

  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Opens a new channel (the lowest free number) with its first close
  // listener; the closed error once the connection has shut down.
  common::Result<OpenedChannel> OpenChannel();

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
  // connection has shut down before it could run. When fn has not finished
  // within kCallTimeout, the socket is shut down (so that fn's library calls
  // fail at once), the wait goes on until fn has returned, and the result is
  // the time-out error; otherwise success.
  common::Status call(std::function<void(Io*)> fn);
  bool post(std::function<void(Io*)> fn);
  void run();
  void shutdown(const common::Error* error);
  // Shuts the socket down in both directions (any thread): every library
  // call on it fails from then on, and the I/O thread ends the connection.
  void breakSocket();

  std::unique_ptr<Io> io_;  // touched only by the I/O thread
  const int localPort_;
  const int wakeFd_;
  mutable common::Mutex mu_;
  bool down_ GUARDED_BY(mu_) = false;
  // A duplicate of the socket's descriptor, for breakSocket: the library may
  // close its own descriptor (whose number may then be reused) while this
  // one still names the socket. Closed when the connection has shut down.
  int breakFd_ GUARDED_BY(mu_) = -1;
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
