// The request/reply service of one queue, and the test whether a queue is
// being served.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"

namespace rabbitmq {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool FourHex(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Answers every delivery of the stream, one at a time, in order: the
// handler's reply text (its error is discarded) goes to the request's
// reply-to queue on the default exchange with the request's correlation id,
// then the request is acknowledged on the channel it arrived on, also when
// publishing failed; in one command to the I/O thread when the reply goes
// out on that same channel. The stream is never closed, so this never returns.
//
// A delivery whose channel has shut down is skipped: it cannot be
// acknowledged any more, and the broker hands it out again on the new
// channel. A request whose reply-to names a request queue is acknowledged
// and dropped with one log line: the agent publishes into no such queue.
void replyTask(std::shared_ptr<DeliveryStream> stream, ActionHandler handler,
               std::shared_ptr<Channel> channel, std::string queue) {
  while (auto delivery = stream->Receive()) {
    if (!delivery->ChannelOpen()) continue;
    if (IsRequestQueueName(delivery->ReplyTo)) {
      logging::Printf("Refused a request on {}: its reply-to {} is a request queue", queue,
                      logging::Excerpt(delivery->ReplyTo));
      (void)delivery->Ack(false);
      continue;
    }
    if (delivery->TooLarge) {
      logging::Printf("Refused a request of {} bytes on {}: the limit is {} bytes",
                      delivery->BodySize, queue, kMaxBodySize);
    }
    common::Reply answer{"unknown request", std::nullopt, {}};
    if (handler) {
      const Request request{.Body = delivery->Body,
                            .ReplyTo = delivery->ReplyTo,
                            .CorrelationId = delivery->CorrelationId,
                            .MessageId = delivery->MessageId,
                            .Redelivered = delivery->Redelivered,
                            .TooLarge = delivery->TooLarge,
                            .BodySize = delivery->BodySize};
      answer = handler(request);
    }
    Publishing reply{
        .ContentType = answer.contentType.empty() ? "text/plain" : std::move(answer.contentType),
        .CorrelationId = delivery->CorrelationId,
        .Body = std::move(answer.text)};
    const std::shared_ptr<ClientChannel> client = channel->Client();
    const bool together = client == delivery->channel;
    auto published = together
                         ? client->PublishAndAck("", delivery->ReplyTo, reply, delivery->DeliveryTag)
                         : client->Publish("", delivery->ReplyTo, false, false, reply);
    if (!published) {
      logging::Printf("{}: {}", "Failed to publish a message", published.error().text);
    }
    if (!together) (void)delivery->Ack(false);
  }
}

[[noreturn]] void blockForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace

void Connection::Serve(const std::string& queue, ActionHandler handler) {
  auto opened = Channel();
  if (!opened) {
    logging::Printf("{}: {}", "Failed to open a channel", opened.error().text);
    return;
  }
  std::shared_ptr<rabbitmq::Channel> channel = std::move(*opened);
  // Every return from here closes the channel.
  struct Closer {
    std::shared_ptr<rabbitmq::Channel> channel;
    ~Closer() { (void)channel->Close(); }
  } closer{channel};

  auto declared = channel->QueueDeclare(queue, /*durable=*/true, /*autoDelete=*/false,
                                        /*exclusive=*/false, /*noWait=*/false,
                                        Table{{"x-queue-type", "classic"}});
  if (!declared) {
    logging::Printf("{}: {}", "Failed to declare a queue", declared.error().text);
    return;
  }
  if (auto qos = channel->Qos(1, 0, false); !qos) {
    logging::Printf("{}: {}", "Failed to set QoS", qos.error().text);
    return;
  }
  // Never fails: a refused subscription is retried by the consumer task.
  auto stream = channel->Consume(declared->Name, "consumer-" + declared->Name,
                                 /*autoAck=*/false, /*exclusive=*/true, /*noLocal=*/false,
                                 /*noWait=*/false, Table{});
  std::thread(replyTask, *stream, std::move(handler), channel, queue).detach();
  logging::Printf("Open queue: {}", queue);
  blockForever();
}

bool IsRequestQueueName(std::string_view name) {
  if (name.starts_with('-')) name.remove_prefix(1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !Digits(name.substr(0, dash))) return false;
  const std::string_view rest = name.substr(dash + 1);
  if (rest == "main") return true;
  return rest.size() == 9 && rest[4] == '-' && FourHex(rest.substr(0, 4)) &&
         FourHex(rest.substr(5));
}

bool Channel::HasConsumer(const std::string& queue) {
  auto state = Client()->QueueDeclare(queue, /*passive=*/true, false, false, false, false, Table{});
  if (!state) {
    logging::Printf("Failed to inspect queue '{}': {}", queue, state.error().text);
    return false;
  }
  return state->Consumers > 0;
}

}  // namespace rabbitmq
