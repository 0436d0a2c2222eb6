#include "support/amqp_requester.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "support/test_support.h"

namespace testing_support {
namespace {

amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

std::string ReplyError(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return amqp_error_string2(r.library_error);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
      return fmt::format("{} {}", m->reply_code, Text(m->reply_text));
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return fmt::format("{} {}", m->reply_code, Text(m->reply_text));
    }
  }
  return "unexpected reply";
}

}  // namespace

AmqpRequester::AmqpRequester(const std::string& urlIn) {
  std::string url = urlIn.empty() ? AmqpUrl() : urlIn;
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    error_ = "bad url";
    return;
  }
  std::string vhost = info.vhost != nullptr && *info.vhost != 0 ? info.vhost : "/";
  amqp_connection_state_t state = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  timeval timeout{10, 0};
  if (socket == nullptr || amqp_socket_open_noblock(socket, info.host, info.port, &timeout) != 0) {
    error_ = "cannot connect";
    amqp_destroy_connection(state);
    return;
  }
  amqp_rpc_reply_t r = amqp_login(state, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                  info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    error_ = "login: " + ReplyError(r);
    amqp_destroy_connection(state);
    return;
  }
  amqp_channel_open(state, 1);
  amqp_queue_declare_ok_t* q = amqp_queue_declare(state, 1, amqp_empty_bytes, 0, 0, 1, 1,
                                                  amqp_empty_table);
  r = amqp_get_rpc_reply(state);
  if (r.reply_type != AMQP_RESPONSE_NORMAL || q == nullptr) {
    error_ = "reply queue: " + ReplyError(r);
    amqp_destroy_connection(state);
    return;
  }
  replyQueue_ = Text(q->queue);
  amqp_basic_consume(state, 1, q->queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  r = amqp_get_rpc_reply(state);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    error_ = "consume: " + ReplyError(r);
    amqp_destroy_connection(state);
    return;
  }
  state_ = state;
}

AmqpRequester::~AmqpRequester() {
  if (state_ == nullptr) return;
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
}

common::Status AmqpRequester::Publish(const std::string& queue, const std::string& body,
                                      const std::string& replyTo,
                                      const std::string& correlationId, const std::string& messageId) {
  if (state_ == nullptr) return common::Fail("not connected: " + error_);
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (!messageId.empty()) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = Bytes(messageId);
  }
  if (!replyTo.empty()) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = Bytes(replyTo);
  }
  if (!correlationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(correlationId);
  }
  int rc = amqp_basic_publish(state_, 1, amqp_empty_bytes, Bytes(queue), 0, 0, &props, Bytes(body));
  if (rc != AMQP_STATUS_OK) return common::Fail(amqp_error_string2(rc));
  return {};
}

std::optional<AmqpMessage> AmqpRequester::NextReply(std::chrono::milliseconds timeout) {
  if (state_ == nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_maybe_release_buffers(state_);
    amqp_envelope_t envelope;
    amqp_rpc_reply_t r = amqp_consume_message(state_, &envelope, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      AmqpMessage m;
      m.body = Text(envelope.message.body);
      const auto& p = envelope.message.properties;
      m.hasContentType = (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) != 0;
      if (m.hasContentType) m.contentType = Text(p.content_type);
      m.hasCorrelationId = (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0;
      if (m.hasCorrelationId) m.correlationId = Text(p.correlation_id);
      amqp_destroy_envelope(&envelope);
      return m;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;  // some other frame (e.g. a chore's close-ok): skip it
      if (amqp_simple_wait_frame(state_, &frame) != AMQP_STATUS_OK) return std::nullopt;
      continue;
    }
    return std::nullopt;  // time-out or a broken connection
  }
}

std::optional<AmqpMessage> AmqpRequester::Request(const std::string& queue,
                                                  const std::string& body,
                                                  const std::string& correlationId,
                                                  std::chrono::milliseconds timeout) {
  if (!Publish(queue, body, replyQueue_, correlationId)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto reply = NextReply(left);
    if (!reply) return std::nullopt;
    if (reply->correlationId == correlationId) return reply;
  }
}

uint16_t AmqpRequester::chore() {
  uint16_t id = nextChannel_++;
  amqp_channel_open(state_, id);
  return amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL ? id : 0;
}

common::Status AmqpRequester::DeclareQueue(const std::string& queue, bool durable, bool classic) {
  if (state_ == nullptr) return common::Fail("not connected: " + error_);
  uint16_t ch = chore();
  if (ch == 0) return common::Fail("no channel");
  std::string key = "x-queue-type", value = "classic";
  amqp_table_entry_t entry{};
  entry.key = Bytes(key);
  entry.value.kind = AMQP_FIELD_KIND_UTF8;
  entry.value.value.bytes = Bytes(value);
  amqp_table_t args{classic ? 1 : 0, classic ? &entry : nullptr};
  amqp_queue_declare(state_, ch, Bytes(queue), 0, durable, 0, 0, args);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return common::Fail(ReplyError(r));
  amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  return {};
}

common::Result<AmqpQueueInfo> AmqpRequester::Inspect(const std::string& queue) {
  if (state_ == nullptr) return common::Fail("not connected: " + error_);
  uint16_t ch = chore();
  if (ch == 0) return common::Fail("no channel");
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(state_, ch, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t closeOk{};
      amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    }
    return common::Fail(ReplyError(r));
  }
  AmqpQueueInfo info{ok->message_count, ok->consumer_count};
  amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  return info;
}

void AmqpRequester::DeleteQueue(const std::string& queue) {
  if (state_ == nullptr) return;
  uint16_t ch = chore();
  if (ch == 0) return;
  amqp_queue_delete(state_, ch, Bytes(queue), 0, 0);
  if (amqp_get_rpc_reply(state_).reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  }
}

bool CloseBrokerConnection(int localPort) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto listed = common::RunProcess({"rabbitmqctl", "-n", RabbitNode(), "-q", "list_connections",
                                      "pid", "peer_port"},
                                     common::ChildOutput::kCapture, std::chrono::seconds(30));
    if (listed && listed->exit_status == 0) {
      std::istringstream lines(listed->output);
      std::string pid, port;
      while (lines >> pid >> port) {
        if (port == std::to_string(localPort)) {
          auto closed = common::RunProcess(
              {"rabbitmqctl", "-n", RabbitNode(), "-q", "close_connection", pid, "closed by test"},
              common::ChildOutput::kDiscard, std::chrono::seconds(30));
          return closed && closed->exit_status == 0;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::string UniqueQueueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("{}-{}-{}-{:x}", stem, getpid(), counter++, rd());
}

}  // namespace testing_support
