// One request/reply exchange with a queue that the agent serves, for the
// operator tool: a connection of its own on rabbitmq-c, used from the calling
// thread only.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/url_text.h"

namespace ctl {

struct RequestOptions {
  std::string url;    // amqp:// or amqps:// (TLS verified against the system's trust store)
  std::string queue;  // the queue to ask
  std::string body;   // the request text, bytes unchanged
  // Bounds the connect, the login and the wait for the reply, each.
  std::chrono::milliseconds timeout{10000};
};

// Publishes the body to the queue on the default exchange, with RabbitMQ's
// direct reply-to ("amq.rabbitmq.reply-to") as reply-to, so it needs no
// permission beyond writing to the default exchange and declaring the queue
// passively; a fresh correlation id, content type "text/plain"
// and an expiration equal to the timeout (so a request nobody took in time
// does not act later), and returns the reply's body. Refuses, without
// publishing, a queue that does not exist or that nobody consumes. Error
// texts are meant for a person and never hold the broker password.
common::Result<std::string> SendRequest(const RequestOptions& options);

// The URL with its password masked (common/url_text.h).
using common::MaskUrlPassword;

}  // namespace ctl
