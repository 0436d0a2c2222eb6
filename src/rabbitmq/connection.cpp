#include "rabbitmq/connection.h"

#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "rabbitmq/client.h"

namespace rabbitmq {
namespace {

// The fixed pause before every re-dial, re-open and re-subscription.
constexpr std::chrono::seconds kRetryPause{5};

// How long a re-open or re-subscription that finds the layer below it still
// down waits for that layer's own recovery before it counts as failed: one
// more pause and the time of one dial or re-open.
constexpr std::chrono::seconds kRecoveryWait{2 * kRetryPause};
constexpr std::chrono::milliseconds kRecoveryPoll{20};

// Polls until isOpen() holds, or abandon() does, or the wait is over; the last
// answer of isOpen().
template <typename IsOpen, typename Abandon>
bool awaitOpen(IsOpen isOpen, Abandon abandon) {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryWait;
  for (;;) {
    if (isOpen()) return true;
    if (abandon() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRecoveryPoll);
  }
}

}  // namespace

std::chrono::milliseconds FirstRedialPause() {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<long> pause(100, std::chrono::milliseconds(kRetryPause).count());
  return std::chrono::milliseconds(pause(random));
}

common::Status Delivery::Ack(bool multiple) const {
  if (!channel) return std::unexpected(ClosedError());
  return channel->Ack(DeliveryTag, multiple);
}

bool Delivery::ChannelOpen() const { return channel && !channel->IsClosed(); }

// ---------------------------------------------------------------------------
// Connection

common::Result<std::shared_ptr<Connection>> Dial(const std::string& url) {
  auto client = ClientConnection::Dial(url);
  if (!client) return std::unexpected(client.error());
  auto conn = std::make_shared<Connection>(Connection::Passkey{}, std::move(client->conn));
  std::thread([conn, url, listener = std::move(client->closed)] {
    conn->supervise(url, listener);
  }).detach();
  return conn;
}

Connection::Connection(Passkey, std::shared_ptr<ClientConnection> client)
    : client_(std::move(client)) {}

Connection::~Connection() = default;

std::shared_ptr<ClientConnection> Connection::Client() const {
  common::MutexLock lock(mu_);
  return client_;
}

// Waits for the current client connection to shut down. After an error it
// dials again, first after FirstRedialPause() and then every 5 seconds, until
// it works; after an orderly close it ends for good. Every listener it waits on came with its client connection from
// the dial, so a connection lost at once is still noticed as an error.
void Connection::supervise(std::string url, std::shared_ptr<CloseListener> listener) {
  for (;;) {
    if (!listener->Receive()) return;
    for (std::chrono::milliseconds pause = FirstRedialPause();; pause = kRetryPause) {
      std::this_thread::sleep_for(pause);
      auto client = ClientConnection::Dial(url);
      if (client) {
        listener = std::move(client->closed);
        common::MutexLock lock(mu_);
        client_ = std::move(client->conn);
        break;
      }
    }
  }
}

common::Result<std::shared_ptr<rabbitmq::Channel>> Connection::Channel() {
  auto client = Client()->OpenChannel();
  if (!client) return std::unexpected(client.error());
  auto ch = std::make_shared<rabbitmq::Channel>(rabbitmq::Channel::Passkey{}, shared_from_this(),
                                                std::move(client->channel));
  // The first close listener came with the client channel, so a channel the
  // broker closes at once is still noticed as an error.
  std::thread([ch, listener = std::move(client->closed)] { ch->supervise(listener); }).detach();
  return ch;
}

common::Status Connection::Close() { return Client()->Close(); }

bool Connection::IsClosed() const { return Client()->IsClosed(); }

int Connection::LocalPort() const {
  auto client = Client();
  return client->IsClosed() ? 0 : client->LocalPort();
}

// ---------------------------------------------------------------------------
// Channel

Channel::Channel(Passkey, std::shared_ptr<Connection> owner, std::shared_ptr<ClientChannel> client)
    : owner_(std::move(owner)), client_(std::move(client)) {}

Channel::~Channel() = default;

std::shared_ptr<ClientChannel> Channel::Client() const {
  common::MutexLock lock(mu_);
  return client_;
}

bool Channel::IsClosed() const { return closed_.load() == 1; }

common::Status Channel::Close() {
  if (closed_.exchange(1) == 1) return std::unexpected(ClosedError());
  return Client()->Close();
}

// Waits for the current client channel to shut down. After an error, while
// the record is open, it opens a new channel on the owner's current client
// connection every 5 seconds until that works; otherwise it closes the record
// and ends. An attempt that finds the connection itself down (its supervisor
// re-dialling) waits, bounded, for that re-dial instead of failing at once, so
// the channel is back as soon as the connection is.
void Channel::supervise(std::shared_ptr<CloseListener> listener) {
  for (;;) {
    auto notice = listener->Receive();
    if (!notice || IsClosed()) {
      (void)Close();
      return;
    }
    for (;;) {
      std::this_thread::sleep_for(kRetryPause);
      // A record that the program closed meanwhile stays closed.
      if (IsClosed()) return;
      (void)awaitOpen([this] { return !owner_->IsClosed(); }, [this] { return IsClosed(); });
      if (IsClosed()) return;
      auto client = owner_->Client()->OpenChannel();
      if (!client) continue;
      if (IsClosed()) {
        (void)client->channel->Close();
        return;
      }
      // The listener came with the channel: a close right after the open is
      // a notice like any other.
      listener = std::move(client->closed);
      common::MutexLock lock(mu_);
      client_ = std::move(client->channel);
      break;
    }
  }
}

common::Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const std::string& queue,
                                                                 const std::string& consumer,
                                                                 bool autoAck, bool exclusive,
                                                                 bool noLocal, bool noWait,
                                                                 const Table& args) {
  auto out = std::make_shared<DeliveryStream>(std::numeric_limits<std::size_t>::max());
  std::thread([self = shared_from_this(), out, queue, consumer, autoAck, exclusive, noLocal,
               noWait, args] {
    self->consume(out, queue, consumer, autoAck, exclusive, noLocal, noWait, args);
  }).detach();
  return out;
}

// The consumer task: repeats the record's set-up and subscribes on the
// current client channel with the deliveries going straight into `out`,
// waits for the subscription to end, and does it all again 5 seconds after a
// refusal or after that end, until the record is found closed after an end.
// An attempt that finds the client channel down waits, bounded, for the
// channel supervisor's re-open first.
void Channel::consume(std::shared_ptr<DeliveryStream> out, std::string queue,
                      std::string consumer, bool autoAck, bool exclusive, bool noLocal,
                      bool noWait, Table args) {
  for (;;) {
    (void)awaitOpen([this] { return !Client()->IsClosed(); }, [this] { return IsClosed(); });
    // Set-up and subscription on one and the same client channel.
    const std::shared_ptr<ClientChannel> client = Client();
    common::Result<std::shared_ptr<ConsumerStream>> ended = std::unexpected(ClosedError());
    if (auto prepared = setUp(*client); prepared) {
      ended = client->Consume(queue, consumer, autoAck, exclusive, noLocal, noWait, args, out);
    }
    if (!ended) {
      std::this_thread::sleep_for(kRetryPause);
      if (IsClosed()) return;
      continue;
    }
    (void)(*ended)->Receive();  // carries nothing: returns when closed
    std::this_thread::sleep_for(kRetryPause);
    if (IsClosed()) return;
  }
}

common::Status Channel::setUp(ClientChannel& client) {
  std::vector<Declaration> declarations;
  std::optional<QosSetting> qos;
  {
    common::MutexLock lock(mu_);
    declarations = declarations_;
    qos = qos_;
  }
  for (const auto& d : declarations) {
    auto declared = client.QueueDeclare(d.queue, /*passive=*/false, d.durable, d.autoDelete,
                                        d.exclusive, /*noWait=*/false, d.args);
    if (!declared) return std::unexpected(declared.error());
  }
  if (qos) return client.Qos(qos->prefetchCount, qos->prefetchSize, qos->global);
  return {};
}

common::Result<QueueState> Channel::QueueDeclare(const std::string& queue, bool durable,
                                                 bool autoDelete, bool exclusive, bool noWait,
                                                 const Table& args) {
  auto declared = Client()->QueueDeclare(queue, false, durable, autoDelete, exclusive, noWait, args);
  // A server-named queue ("") would get another name each time: not repeated.
  if (declared && !queue.empty()) {
    common::MutexLock lock(mu_);
    std::erase_if(declarations_, [&](const Declaration& d) { return d.queue == queue; });
    declarations_.push_back(Declaration{queue, durable, autoDelete, exclusive, args});
  }
  return declared;
}

common::Status Channel::Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
  auto set = Client()->Qos(prefetchCount, prefetchSize, global);
  if (set) {
    common::MutexLock lock(mu_);
    qos_ = QosSetting{prefetchCount, prefetchSize, global};
  }
  return set;
}

common::Status Channel::Publish(const std::string& exchange, const std::string& key,
                                bool mandatory, bool immediate, const Publishing& msg) {
  return Client()->Publish(exchange, key, mandatory, immediate, msg);
}

}  // namespace rabbitmq
