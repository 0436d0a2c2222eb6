// Self-healing records around a broker connection (AMQP 0-9-1, RabbitMQ).
//
// `Connection` holds one client connection to the broker and dials it again,
// every 5 seconds, after the broker or the network dropped it (the first
// re-dial after a loss comes at a random moment within those 5 seconds, so
// that many boxes that lose one broker at once do not all dial it again on the
// same tick). `Channel` holds
// one AMQP channel and opens it again, every 5 seconds, after it was closed
// under the program's feet. `Channel::Consume` subscribes again after every
// interruption, and before every subscription it repeats what was set up on
// the record (queue declarations, the prefetch limit), so a re-opened channel
// serves exactly like the first one and a queue the broker lost is declared
// again. None of these log anything; recovery is silent.
//
// Every operation that talks to the broker is bounded: it waits at most
// 30 seconds (kCallTimeout in client.h), and one that runs out breaks the
// connection, after which the supervisor dials again as after any loss.
//
// Threading: rabbitmq-c is not thread-safe, so every client connection (see
// client.h) has one I/O thread of its own that owns the socket and makes
// every library call, heartbeats included. All operations below may be called
// from any thread: they hand a command to that I/O thread and wait for its
// result. The supervisors and consumer tasks are threads of their own; each
// holds its record (shared ownership) for as long as it runs.
//
// A record handed out by Dial or Connection::Channel stays valid for as long
// as anyone holds it; records are never copied, only shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace rabbitmq {

class ClientConnection;
class ClientChannel;
class Connection;
class Channel;

// The largest request body that is assembled. A larger one is refused
// before it is read into memory: its body frames are read and dropped.
inline constexpr uint64_t kMaxBodySize = 1 << 20;

// One request as the handler of its queue sees it: the body and the
// properties that name it. The views point into the delivery and are valid
// only during the handler's call.
struct Request {
  std::string_view Body;           // bytes unchanged
  std::string_view ReplyTo;        // empty when the request had none
  std::string_view CorrelationId;  // empty when the request had none
  std::string_view MessageId;      // empty when the request had none
  bool Redelivered = false;        // the broker delivered it before
  // The body was larger than the service takes and was never read: Body is
  // empty and BodySize holds the size the request announced. A handler
  // answers such a request without acting on it.
  bool TooLarge = false;
  uint64_t BodySize = 0;
};

// The handler of one queue: request in, reply out. An empty std::function
// means "no handler": every request is answered "unknown request". The reply
// text is always sent (with the reply's content type, "text/plain" when it
// names none); its error is discarded.
using ActionHandler = std::function<common::Reply(const Request& request)>;

// AMQP field table of queue and consume arguments. Only text values are
// needed here ("x-queue-type": "classic"); they go out as long strings.
using Table = std::map<std::string, std::string>;

// The closed error of the client: "Exception (504) Reason: \"channel/connection
// is not open\"". Every operation on a connection or channel that has shut
// down returns it.
common::Error ClosedError();

// Renders a protocol error as the client does: Exception (<code>) Reason: "<reason>",
// the reason quoted with quotes, backslashes and control characters escaped.
common::Error ProtocolError(int code, std::string_view reason);

// One received message.
struct Delivery {
  std::string Body;           // bytes unchanged
  std::string ReplyTo;        // empty when the request had none
  std::string CorrelationId;  // empty when the request had none
  std::string MessageId;      // empty when the request had none
  std::string ContentType;
  std::string ConsumerTag;
  uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  // The body was larger than kMaxBodySize: it was read and dropped, Body is
  // empty, BodySize holds the size the message announced.
  bool TooLarge = false;
  uint64_t BodySize = 0;

  // Acknowledges this delivery on the client channel it arrived on. On a
  // channel that has shut down since, this is the closed error and harms
  // nothing.
  common::Status Ack(bool multiple = false) const;

  // False once the channel it arrived on has shut down. Such a delivery can
  // no longer be acknowledged: the broker hands it out again, so it must not
  // be acted on.
  bool ChannelOpen() const;

  std::shared_ptr<ClientChannel> channel;  // the channel it arrived on
};

// The deliveries of a subscription, in order. The connection's I/O thread
// puts them in directly, so it is buffered; the broker's prefetch limit
// bounds it. It is never closed. It may still hold deliveries of a client
// channel that has shut down since (see Delivery::ChannelOpen).
using DeliveryStream = common::Channel<Delivery>;

// One outgoing message. Properties left empty are not sent.
struct Publishing {
  std::string ContentType;
  std::string CorrelationId;
  std::string Body;
};

// What the broker answered to a queue declaration.
struct QueueState {
  std::string Name;
  uint32_t Messages = 0;
  uint32_t Consumers = 0;
};

// Dials the broker with the connection string (an AMQP URI, "amqp://" or
// "amqps://" in any case, with an optional query part: see DialSettings in
// client.h) and starts the connection supervisor, which re-dials with the
// same string after each error notice. On failure nothing is left behind.
// Errors never contain the connection string or the password.
common::Result<std::shared_ptr<Connection>> Dial(const std::string& url);

// The pause before the first re-dial after a lost connection: uniformly
// random between 100 ms and 5 s, drawn afresh at every loss. The re-dials
// after a failed re-dial follow every 5 seconds.
std::chrono::milliseconds FirstRedialPause();

// True for a name of the form of a box's or a peripheral's request queue:
// "<digits>-main" or "<digits>-<4 hex>-<4 hex>", the digits with an optional
// leading "-". A service never publishes a reply into such a queue.
bool IsRequestQueueName(std::string_view name);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Passkey {
   private:
    friend common::Result<std::shared_ptr<Connection>> Dial(const std::string& url);
    Passkey() = default;
  };
  // Made only by Dial.
  Connection(Passkey, std::shared_ptr<ClientConnection> client);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a channel on the current client connection and starts its channel
  // supervisor. Fails at once with the closed error while the connection is
  // down (the supervisor is then re-dialling, or supervision has ended).
  common::Result<std::shared_ptr<rabbitmq::Channel>> Channel();

  // Serves the queue with the handler (see service.cpp): declares it, sets
  // prefetch 1, subscribes exclusively and answers every request. Logs and
  // returns only when the set-up fails; once serving it blocks the calling
  // thread for ever. Run it in a thread of its own. The service heals
  // itself: after a lost connection or channel, and after the broker lost
  // the queue, it declares the queue again, sets prefetch 1 and subscribes
  // again, so one service per queue is enough for the life of the process.
  // It never acts on a request twice, but for the one being handled when the
  // channel was lost (the broker hands that one out again). A request whose
  // reply-to names a request queue (IsRequestQueueName) is acknowledged,
  // logged and neither handled nor answered; one larger than kMaxBodySize is
  // logged with its size and given to the handler as TooLarge.
  void Serve(const std::string& queue, ActionHandler handler);

  // Orderly close of the current client connection (connection.close, reply
  // code 200). No re-dial follows, and every channel supervisor of this
  // connection closes its record and ends. A second call, or a call while
  // the connection is down, is the closed error.
  common::Status Close();

  // True while the current client connection has shut down.
  bool IsClosed() const;

  // The local TCP port of the current client connection (0 once it has shut
  // down); the broker shows it as the connection's peer port.
  int LocalPort() const;

  // The current client connection (atomic read; replaced by the supervisor).
  std::shared_ptr<ClientConnection> Client() const;

 private:
  friend common::Result<std::shared_ptr<Connection>> Dial(const std::string& url);
  void supervise(std::string url, std::shared_ptr<common::Channel<common::Error>> listener);

  mutable common::Mutex mu_;
  std::shared_ptr<ClientConnection> client_ GUARDED_BY(mu_);
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  struct Passkey {
   private:
    friend class Connection;
    Passkey() = default;
  };
  // Made only by Connection::Channel.
  Channel(Passkey, std::shared_ptr<Connection> owner, std::shared_ptr<ClientChannel> client);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True once the program has closed this record; never goes back.
  bool IsClosed() const;

  // Closes the record: the first call closes the current client channel in
  // the orderly way (channel.close, 200) and returns what the client
  // returned; every later call returns the closed error and sends nothing.
  common::Status Close();

  // Passive declaration of the queue: true when the broker counts at least
  // one consumer on it. A failure (typically 404, no such queue, which also
  // makes the broker close the channel) is logged and answers false.
  bool HasConsumer(const std::string& queue);

  // Starts a consumer task that subscribes to the queue on the current client
  // channel (read afresh for each attempt) with the given tag, flags and
  // arguments, and again 5 seconds after every refusal or end of the client's
  // stream (the channel lost, the broker cancelled the consumer), until the
  // record is closed. Every attempt first repeats the record's set-up on that
  // client channel (QueueDeclare and Qos below, in that order), so a
  // re-opened channel consumes only after its prefetch limit is in place,
  // and a queue that the broker lost is declared again. Never fails: a
  // refused subscription or set-up shows only as a stream that stays silent
  // while the task retries.
  common::Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                          const std::string& consumer,
                                                          bool autoAck, bool exclusive,
                                                          bool noLocal, bool noWait,
                                                          const Table& args);

  // The client channel's own operations, on the current client channel. On a
  // channel that has shut down they return the closed error. A successful
  // QueueDeclare (per queue name, the latest) and Qos (the latest) become the
  // record's set-up, which the consumer task repeats before every
  // subscription.
  common::Result<QueueState> QueueDeclare(const std::string& queue, bool durable, bool autoDelete,
                                          bool exclusive, bool noWait, const Table& args);
  common::Status Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global);
  common::Status Publish(const std::string& exchange, const std::string& key, bool mandatory,
                         bool immediate, const Publishing& msg);

  // The current client channel (atomic read; replaced by the supervisor).
  std::shared_ptr<ClientChannel> Client() const;

 private:
  friend class Connection;
  void supervise(std::shared_ptr<common::Channel<common::Error>> listener);
  void consume(std::shared_ptr<DeliveryStream> out, std::string queue, std::string consumer,
               bool autoAck, bool exclusive, bool noLocal, bool noWait, Table args);
  // Repeats the record's set-up on the client channel.
  common::Status setUp(ClientChannel& client);

  struct Declaration {
    std::string queue;
    bool durable, autoDelete, exclusive;
    Table args;
  };
  struct QosSetting {
    uint16_t prefetchCount;
    uint32_t prefetchSize;
    bool global;
  };

  const std::shared_ptr<Connection> owner_;
  mutable common::Mutex mu_;
  std::shared_ptr<ClientChannel> client_ GUARDED_BY(mu_);
  std::vector<Declaration> declarations_ GUARDED_BY(mu_);
  std::optional<QosSetting> qos_ GUARDED_BY(mu_);
  std::atomic<int32_t> closed_{0};
};

}  // namespace rabbitmq
