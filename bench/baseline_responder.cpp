// tillnex-bench-responder URL QUEUE: the baseline of the round-trip figures.
// The least a request/reply responder can do with rabbitmq-c: declare the
// queue (durable, classic, as the agent does), prefetch 1, consume
// exclusively, and for every request publish "v0.2.0\n" to its reply-to
// queue with its correlation id, then acknowledge it. Prints "ready" once it
// consumes; runs until it is killed.
#include <cstdio>

#include "amqp_peer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s AMQP_URL QUEUE\n", argv[0]);
    return 2;
  }
  auto session = bench::AmqpSession::Open(argv[1]);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text.c_str());
    return 1;
  }
  bench::AmqpSession& s = **session;
  common::Status step = s.DeclareServiceQueue(argv[2]);
  if (step) step = s.Qos(1);
  if (step) step = s.Consume(argv[2], /*noAck=*/false, /*exclusive=*/true);
  if (!step) {
    std::fprintf(stderr, "%s\n", step.error().text.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto request = s.Next(std::chrono::hours(24));
    if (!request) {
      if (request.error().text == "no delivery within the time-out") continue;
      std::fprintf(stderr, "%s\n", request.error().text.c_str());
      return 1;
    }
    bench::Message reply;
    reply.Body = "v0.2.0\n";
    reply.CorrelationId = request->CorrelationId;
    reply.ContentType = "text/plain";
    if (auto sent = s.Publish(request->ReplyTo, reply); !sent) {
      std::fprintf(stderr, "%s\n", sent.error().text.c_str());
      return 1;
    }
    (void)s.Ack(request->DeliveryTag);
  }
}
