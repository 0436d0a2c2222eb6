// A plain rabbitmq-c session for the benchmark programs: one connection, one
// channel, used by one thread only (rabbitmq-c is not thread-safe). It is the
// requester of the round-trip figures and the body of the baseline responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <amqp.h>

#include "common/error.h"

namespace bench {

struct Message {
  std::string Body;
  std::string ReplyTo;
  std::string CorrelationId;
  std::string ContentType;
  uint64_t DeliveryTag = 0;
};

class AmqpSession {
 public:
  // Connects with an AMQP URI ("amqp://user:pass@host:port/vhost"), no
  // heartbeat, and opens channel 1.
  static common::Result<std::unique_ptr<AmqpSession>> Open(const std::string& url);
  ~AmqpSession();
  AmqpSession(const AmqpSession&) = delete;
  AmqpSession& operator=(const AmqpSession&) = delete;

  // A server-named, exclusive, auto-deleted queue for replies; its name.
  common::Result<std::string> DeclareReplyQueue();
  // A durable classic queue, declared as the agent declares its own.
  common::Status DeclareServiceQueue(const std::string& name);
  common::Status Qos(uint16_t prefetch);
  common::Status Consume(const std::string& queue, bool noAck, bool exclusive);
  // Publishes on the default exchange; empty properties are not sent.
  common::Status Publish(const std::string& routingKey, const Message& message);
  common::Status Ack(uint64_t deliveryTag);
  // The next delivery of any consumer of this session; an error on time-out
  // or when the broker closed the channel or connection.
  common::Result<Message> Next(std::chrono::milliseconds timeout);
  // Deletes a queue (no error when it does not exist any more).
  common::Status DeleteQueue(const std::string& name);

 private:
  explicit AmqpSession(amqp_connection_state_t state) : state_(state) {}
  common::Status check(const char* what);

  amqp_connection_state_t state_;
  bool open_ = false;  // connection and channel 1 usable
};

}  // namespace bench
