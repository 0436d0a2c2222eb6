#include "amqp_request.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace ctl {
namespace {

using Clock = std::chrono::steady_clock;

// RabbitMQ's pseudo-queue for replies straight to the requesting channel.
constexpr const char* kDirectReplyTo = "amq.rabbitmq.reply-to";

timeval toTimeval(std::chrono::milliseconds ms) {
  if (ms.count() < 0) ms = std::chrono::milliseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string bytesText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// The broker's reason, or the library's, for a failed call.
std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("{} {}", m->reply_code, bytesText(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("{} {}", m->reply_code, bytesText(m->reply_text));
      }
      return "unexpected answer from the broker";
  }
  return "unknown failure";
}

int closeCode(const amqp_rpc_reply_t& r) {
  if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) return 0;
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
    return static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code;
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD)
    return static_cast<amqp_connection_close_t*>(r.reply.decoded)->reply_code;
  return 0;
}

// Owns the library state; closes the connection in the orderly way once
// logged in.
class Session {
 public:
  Session() : state_(amqp_new_connection()) {}
  ~Session() {
    if (open_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  amqp_connection_state_t get() const { return state_; }
  void setOpen() { open_ = true; }

 private:
  amqp_connection_state_t state_;
  bool open_ = false;
};

std::string newCorrelationId() {
  std::random_device rd;
  return fmt::format("tillnex-ctl-{}-{:08x}{:08x}", getpid(), rd(), rd());
}

// Waits for the reply with our correlation id until the deadline.
common::Result<std::string> awaitReply(amqp_connection_state_t st, const std::string& correlationId,
                                       const std::string& queue, Clock::time_point deadline,
                                       std::chrono::milliseconds timeout) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    timeval tv = toTimeval(left);
    amqp_maybe_release_buffers(st);
    amqp_envelope_t envelope;
    amqp_rpc_reply_t r = amqp_consume_message(st, &envelope, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      const amqp_basic_properties_t& p = envelope.message.properties;
      bool ours = (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0 &&
                  bytesText(p.correlation_id) == correlationId;
      std::string body = bytesText(envelope.message.body);
      amqp_destroy_envelope(&envelope);
      if (ours) return body;
      continue;  // a late reply to someone else's request: skip it
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
      break;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // A method instead of a delivery: a close ends the wait, others pass.
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(st, &frame) != AMQP_STATUS_OK)
        return common::Fail("the connection to the broker was lost while waiting for the reply");
      if (frame.frame_type == AMQP_FRAME_METHOD &&
          (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
           frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD))
        return common::Fail("the broker closed the connection while waiting for the reply");
      continue;
    }
    return common::Fail(fmt::format("the connection to the broker failed while waiting for the reply: {}",
                                    replyText(r)));
  }
  return common::Fail(fmt::format(
      "no reply from queue '{}' within {} s (a request still waiting in the queue expires now "
      "and is not acted on later)",
      queue, (timeout.count() + 999) / 1000));
}

}  // namespace

common::Result<std::string> SendRequest(const RequestOptions& options) {
  const std::string shown = MaskUrlPassword(options.url);
  std::vector<char> buffer(options.url.begin(), options.url.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK)
    return common::Fail(fmt::format(
        "'{}' is not a broker address (expected amqp://user:password@host:port/vhost)", shown));

  // An address without a path means the broker's default virtual host, as
  // for the agent.
  if (info.vhost == nullptr || info.vhost[0] == '\0') info.vhost = const_cast<char*>("/");

  Session session;
  amqp_connection_state_t st = session.get();
  if (st == nullptr) return common::Fail("out of memory");
  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(st);
    if (socket != nullptr) {
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1)
        return common::Fail("cannot load the system's trusted certificates for amqps");
    }
  } else {
    socket = amqp_tcp_socket_new(st);
  }
  if (socket == nullptr) return common::Fail("cannot make a socket for the broker connection");

  timeval tv = toTimeval(options.timeout);
  const std::string where = fmt::format("{}:{}", info.host, info.port);
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &tv); rc != AMQP_STATUS_OK)
    return common::Fail(fmt::format("cannot reach the broker at {}: {}", where,
                                    amqp_error_string2(rc)));
  amqp_set_handshake_timeout(st, &tv);
  amqp_set_rpc_timeout(st, &tv);
  amqp_rpc_reply_t r = amqp_login(st, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                                  info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if ((r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
         r.library_error == AMQP_STATUS_CONNECTION_CLOSED) ||
        closeCode(r) == AMQP_ACCESS_REFUSED)
      return common::Fail(fmt::format(
          "the broker at {} refused the login of user '{}' (wrong user, password or virtual host?)",
          where, info.user));
    return common::Fail(fmt::format("cannot log in to the broker at {}: {}", where, replyText(r)));
  }
  session.setOpen();

  // Channel 1 asks about the queue; a missing queue makes the broker close it.
  amqp_channel_open(st, 1);
  if (r = amqp_get_rpc_reply(st); r.reply_type != AMQP_RESPONSE_NORMAL)
    return common::Fail(fmt::format("cannot open a channel on the broker: {}", replyText(r)));
  amqp_bytes_t target = amqp_cstring_bytes(options.queue.c_str());
  amqp_queue_declare_ok_t* state = amqp_queue_declare(st, 1, target, 1, 0, 0, 0, amqp_empty_table);
  if (state == nullptr) {
    r = amqp_get_rpc_reply(st);
    if (closeCode(r) == AMQP_NOT_FOUND)
      return common::Fail(fmt::format(
          "queue '{}' does not exist on the broker: the agent has never served it (is the box "
          "enrolled and connected, the device registered? see 'tillnex-ctl status')",
          options.queue));
    return common::Fail(fmt::format("cannot look up queue '{}': {}", options.queue, replyText(r)));
  }
  if (state->consumer_count == 0)
    return common::Fail(fmt::format(
        "nobody is serving queue '{}': the agent is not running or not connected to the broker; "
        "nothing was sent",
        options.queue));

  // The reply comes back by RabbitMQ's direct reply-to: no reply queue to
  // declare or read, so a box user with only the permissions its agent needs
  // (its own queues, write on the default exchange) can use this tool.
  amqp_bytes_t replyBytes = amqp_cstring_bytes(kDirectReplyTo);
  if (amqp_basic_consume(st, 1, replyBytes, amqp_empty_bytes, 0, 1, 0, amqp_empty_table) == nullptr)
    return common::Fail(fmt::format("cannot listen for the reply: {}",
                                    replyText(amqp_get_rpc_reply(st))));

  const std::string correlationId = newCorrelationId();
  const std::string expiration = std::to_string(options.timeout.count());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_REPLY_TO_FLAG |
                 AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.reply_to = replyBytes;
  props.correlation_id = amqp_cstring_bytes(correlationId.c_str());
  props.expiration = amqp_cstring_bytes(expiration.c_str());
  amqp_bytes_t body{options.body.size(), const_cast<char*>(options.body.data())};
  const auto deadline = Clock::now() + options.timeout;
  if (int rc = amqp_basic_publish(st, 1, amqp_empty_bytes, target, 0, 0, &props, body);
      rc != AMQP_STATUS_OK)
    return common::Fail(fmt::format("cannot send the request: {}", amqp_error_string2(rc)));
  return awaitReply(st, correlationId, options.queue, deadline, options.timeout);
}

}  // namespace ctl
