// A requester for tests: talks to the broker of the test run directly with
// rabbitmq-c, on its own connection, from the calling thread only (not
// thread-safe; one object per test thread).
//
// It owns an exclusive, server-named reply queue and consumes it, so that a
// request published with Request carries that queue as its reply-to and the
// reply comes back here. Besides it offers the few broker chores tests need:
// declare, inspect and delete queues, and close a connection on the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

struct amqp_connection_state_t_;

namespace testing_support {

struct AmqpMessage {
  std::string body;
  std::string contentType;
  std::string correlationId;
  bool hasCorrelationId = false;
  bool hasContentType = false;
};

struct AmqpQueueInfo {
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

class AmqpRequester {
 public:
  // Connects to the url (default: AmqpUrl()); check ok() before use.
  explicit AmqpRequester(const std::string& url = "");
  ~AmqpRequester();
  AmqpRequester(const AmqpRequester&) = delete;
  AmqpRequester& operator=(const AmqpRequester&) = delete;

  bool ok() const { return state_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& replyQueue() const { return replyQueue_; }

  // Publishes body on the default exchange to queue, with this requester's
  // reply queue as reply-to and the correlation id, and waits up to the
  // timeout for the reply carrying that correlation id (other replies are
  // skipped). nullopt when none came.
  std::optional<AmqpMessage> Request(const std::string& queue, const std::string& body,
                                     const std::string& correlationId,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Publishes without waiting; replyTo/correlationId/messageId are left out
  // when empty.
  common::Status Publish(const std::string& queue, const std::string& body,
                         const std::string& replyTo, const std::string& correlationId,
                         const std::string& messageId = "");

  // The next message on the reply queue within the timeout.
  std::optional<AmqpMessage> NextReply(std::chrono::milliseconds timeout);

  // queue.declare with the given durability and no arguments, or with
  // "x-queue-type": "classic" when classic is set.
  common::Status DeclareQueue(const std::string& queue, bool durable, bool classic);
  // Passive declare; an error (e.g. 404) when the queue does not exist.
  common::Result<AmqpQueueInfo> Inspect(const std::string& queue);
  void DeleteQueue(const std::string& queue);

 private:
  // A fresh channel for one broker chore (a failed passive declare closes it).
  uint16_t chore();

  ::amqp_connection_state_t_* state_ = nullptr;
  std::string error_;
  std::string replyQueue_;
  uint16_t nextChannel_ = 2;
};

// Closes, on the broker, the connection whose client side uses the local TCP
// port (rabbitmqctl close_connection). False when no such connection was found.
bool CloseBrokerConnection(int localPort);

// A queue name that no other test (or test run) uses.
std::string UniqueQueueName(const std::string& stem);

}  // namespace testing_support
