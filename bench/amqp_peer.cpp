#include "amqp_peer.h"

#include <amqp_tcp_socket.h>

#include <fmt/format.h>

#include <vector>

namespace bench {
namespace {

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("connection closed by broker ({}): {}", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("channel closed by broker ({}): {}", m->reply_code, Text(m->reply_text));
      }
      return "unexpected server method";
  }
  return "unknown reply";
}

}  // namespace

common::Result<std::unique_ptr<AmqpSession>> AmqpSession::Open(const std::string& url) {
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return common::Fail("bad AMQP URL");
  // "amqp://host/" names the default virtual host, as in other AMQP clients.
  if (info.vhost == nullptr || info.vhost[0] == '\0') info.vhost = const_cast<char*>("/");
  amqp_connection_state_t state = amqp_new_connection();
  std::unique_ptr<AmqpSession> session(new AmqpSession(state));
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) return common::Fail("cannot create a TCP socket");
  timeval connectTimeout{10, 0};
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout); rc != AMQP_STATUS_OK) {
    return common::Fail(fmt::format("connect {}:{}: {}", info.host, info.port, amqp_error_string2(rc)));
  }
  amqp_rpc_reply_t login = amqp_login(state, info.vhost, 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                                      info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return common::Fail("login: " + ReplyText(login));
  amqp_channel_open(state, 1);
  if (auto ok = session->check("channel.open"); !ok) return std::unexpected(ok.error());
  session->open_ = true;
  return session;
}

AmqpSession::~AmqpSession() {
  // A session that never opened, or that the broker closed, has nothing to
  // close in the orderly way (and would wait for an answer that never comes).
  if (open_) {
    amqp_channel_close(state_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
}

common::Status AmqpSession::check(const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  open_ = false;
  return common::Fail(fmt::format("{}: {}", what, ReplyText(r)));
}

common::Result<std::string> AmqpSession::DeclareReplyQueue() {
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(state_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (auto st = check("queue.declare"); !st) return std::unexpected(st.error());
  return Text(ok->queue);
}

common::Status AmqpSession::DeclareServiceQueue(const std::string& name) {
  amqp_table_entry_t entry;
  entry.key = amqp_cstring_bytes("x-queue-type");
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = amqp_cstring_bytes("classic");
  amqp_table_t args{1, &entry};
  amqp_queue_declare(state_, 1, Bytes(name), 0, 1, 0, 0, args);
  return check("queue.declare");
}

common::Status AmqpSession::Qos(uint16_t prefetch) {
  amqp_basic_qos(state_, 1, 0, prefetch, 0);
  return check("basic.qos");
}

common::Status AmqpSession::Consume(const std::string& queue, bool noAck, bool exclusive) {
  amqp_basic_consume(state_, 1, Bytes(queue), amqp_empty_bytes, 0, noAck ? 1 : 0, exclusive ? 1 : 0,
                     amqp_empty_table);
  return check("basic.consume");
}

common::Status AmqpSession::Publish(const std::string& routingKey, const Message& message) {
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (!message.ContentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(message.ContentType);
  }
  if (!message.ReplyTo.empty()) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = Bytes(message.ReplyTo);
  }
  if (!message.CorrelationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(message.CorrelationId);
  }
  int rc = amqp_basic_publish(state_, 1, amqp_empty_bytes, Bytes(routingKey), 0, 0, &props,
                              Bytes(message.Body));
  if (rc != AMQP_STATUS_OK) return common::Fail(std::string("basic.publish: ") + amqp_error_string2(rc));
  return {};
}

common::Status AmqpSession::Ack(uint64_t deliveryTag) {
  int rc = amqp_basic_ack(state_, 1, deliveryTag, 0);
  if (rc != AMQP_STATUS_OK) return common::Fail(std::string("basic.ack: ") + amqp_error_string2(rc));
  return {};
}

common::Result<Message> AmqpSession::Next(std::chrono::milliseconds timeout) {
  amqp_maybe_release_buffers(state_);
  amqp_envelope_t envelope;
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  amqp_rpc_reply_t r = amqp_consume_message(state_, &envelope, &tv, 0);
  while (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    // Something other than a delivery came first: the broker blocking or
    // unblocking publishers (memory or disk alarm) is waited out; anything
    // else ends the session.
    amqp_frame_t frame;
    if (amqp_simple_wait_frame_noblock(state_, &frame, &tv) != AMQP_STATUS_OK) break;
    if (frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD ||
                                                  frame.payload.method.id == AMQP_CONNECTION_UNBLOCKED_METHOD)) {
      r = amqp_consume_message(state_, &envelope, &tv, 0);
      continue;
    }
    open_ = false;
    return common::Fail(fmt::format("consume: unexpected frame (type {}, method 0x{:08x})", frame.frame_type,
                                    frame.frame_type == AMQP_FRAME_METHOD ? frame.payload.method.id : 0));
  }
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) {
      return common::Fail("no delivery within the time-out");
    }
    open_ = false;
    return common::Fail("consume: " + ReplyText(r));
  }
  Message m;
  m.Body = Text(envelope.message.body);
  const amqp_basic_properties_t& p = envelope.message.properties;
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) m.ReplyTo = Text(p.reply_to);
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) m.CorrelationId = Text(p.correlation_id);
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) m.ContentType = Text(p.content_type);
  m.DeliveryTag = envelope.delivery_tag;
  amqp_destroy_envelope(&envelope);
  return m;
}

common::Status AmqpSession::DeleteQueue(const std::string& name) {
  amqp_queue_delete(state_, 1, Bytes(name), 0, 0);
  return check("queue.delete");
}

}  // namespace bench
