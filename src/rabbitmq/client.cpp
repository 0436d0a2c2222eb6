/*
 * Implements an AMQP 0-9-1 client on the rabbitmq-c library: URI parsing, dialling with TLS and
 * login, channels, queue declare, QoS, consuming, publishing and acks. Dial turns a URI into
 * DialSettings, opens the socket, logs in and hands the library state to an Io object, which only
 * a detached thread running ClientConnection::run touches. Every other thread works through
 * call(), which posts a closure to the command queue, wakes the thread through an eventfd and
 * waits up to kCallTimeout. Between commands the I/O thread reads frames and assembles deliveries
 * into the consumer streams of ClientChannel handles. When the connection ends, shutdown() refuses
 * new commands, runs the pending ones with a null Io, shuts every channel down and notifies the
 * close listeners.
 */
#include "rabbitmq/client.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fcntl.h>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace rabbitmq {
namespace {

// The I/O thread wakes at least this often to keep the heartbeat: the
// library sends one every 10 s and gives up on the broker after 20 s of
// silence, so a second's lateness is harmless.
constexpr int kPollMillis = 1000;

// The result only views the string's bytes, so it is valid while `s` lives unchanged; nothing is
// copied.
amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// A zero length gives an empty string without reading `b.bytes`, so a null pointer with length 0
// is never dereferenced.
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// The error text is the library's own description of the status code.
common::Error LibraryError(int status) { return common::Error{amqp_error_string2(status)}; }

// The number of seconds comes from kCallTimeout, so the text follows that constant.
common::Error TimeoutError() {
  return common::Error{fmt::format("no answer from the broker within {} seconds",
                                   kCallTimeout.count())};
}

// Errors after which the socket can no longer be trusted.
bool BreaksConnection(int status) {
  // Only these two statuses are taken as errors in the call's arguments; every other status,
  // unknown ones included, makes sendResult end the connection.
  switch (status) {
    case AMQP_STATUS_INVALID_PARAMETER:
    case AMQP_STATUS_TABLE_TOO_BIG:
      return false;
    default:
      return true;
  }
}

// Text-valued AMQP field table; the entries point into `source`, which must
// outlive the table.
struct FieldTable {
  // Each value is sent as a UTF-8 string field, whatever it holds. The keys and values are views
  // into `source`, not copies.
  explicit FieldTable(const Table& source) {
    for (const auto& [key, value] : source) {
      amqp_table_entry_t e{};
      e.key = Bytes(key);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = Bytes(value);
      entries.push_back(e);
    }
    // The count and pointer are taken after the loop, because each push_back may reallocate
    // `entries` and move the array.
    table.num_entries = static_cast<int>(entries.size());
    // An empty source gives a table with zero entries and a null pointer.
    table.entries = entries.empty() ? nullptr : entries.data();
  }
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{};
};

}  // namespace

// This is the default result of each call whose closure never ran on an open connection or
// channel. It uses the same text form as a broker's close.
common::Error ClosedError() { return ProtocolError(504, "channel/connection is not open"); }

// Builds the broker-style text with the reason quoted and escaped. For example, code 404 with
// reason `no "q"` gives: Exception (404) Reason: "no \"q\"".
common::Error ProtocolError(int code, std::string_view reason) {
  std::string quoted = "\"";
  for (unsigned char c : reason) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\v': quoted += "\\v"; break;
      default:
        // Other control bytes and DEL become \x with two lowercase hex digits, e.g. byte 0x1b
        // gives \x1b. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          quoted += fmt::format("\\x{:02x}", c);
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += '"';
  return common::Error{fmt::format("Exception ({}) Reason: {}", code, quoted)};
}

// ---------------------------------------------------------------------------
// The I/O thread's state. Only the I/O thread touches it.

struct ClientConnection::Io {
  // A message being assembled from its method, header and body frames.
  struct Incoming {
    // Gets the deliver method's fields first, then the header's properties, then the body.
    Delivery delivery;
    // Body bytes still expected. The header frame sets it, each body frame counts it down, and 0
    // completes the message.
    uint64_t remaining = 0;
    bool discard = false;  // a basic.return, or a delivery for a gone channel
  };

  // Takes ownership of the library state; destroy() frees it.
  explicit Io(amqp_connection_state_t s) : state(s) {}
  ~Io() { destroy(); }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Called both by ClientConnection::shutdown and by the destructor. Nulling `state` makes the
  // second call do nothing.
  void destroy() {
    if (state != nullptr) amqp_destroy_connection(state);
    state = nullptr;
  }

  // Ends the connection with an error (the first one counts).
  void fail(common::Error error) {
    // Only the first error is kept, so a later consequence never hides the cause. Close sets
    // `done` without a failure, which makes the end an orderly one.
    if (!done) failure = std::move(error);
    done = true;
  }

  // True while `ch` is the open channel with this number. A handle whose
  // channel has shut down must never act on a later channel that was given
  // the same number.
  bool isOpen(uint16_t id, const ClientChannel* ch) const {
    // Once the connection is done, every handle counts as closed, even while its entry is still in
    // the map.
    if (done) return false;
    auto it = channels.find(id);
    // The pointer comparison, not the number alone, tells a live handle from a stale one.
    return it != channels.end() && it->second.get() == ch;
  }

  // An unknown id does nothing, so a second close is harmless.
  void closeChannel(uint16_t id, const common::Error* error) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    // This copy keeps the channel alive through shutdown() after the map has let go of it.
    auto ch = it->second;
    channels.erase(it);
    // Drops any half-assembled message on this number, so later header or body frames for it are
    // ignored.
    incoming.erase(id);
    ch->shutdown(error);
  }

  // A status from a library call that does not read a reply.
  common::Status sendResult(int status) {
    // On failure the error goes back to the caller. The connection also ends unless
    // BreaksConnection rules the status harmless.
    if (status == AMQP_STATUS_OK) return {};
    common::Error e = LibraryError(status);
    if (BreaksConnection(status)) fail(e);
    return std::unexpected(e);
  }

  // Judges the reply of a synchronous method on channel id: a broker close of
  // the channel or connection is answered with its close-ok and shuts down
  // what it closed; a library failure ends the connection.
  common::Status rpcResult(uint16_t id, const amqp_rpc_reply_t& r) {
    // Which of these cases applies follows from the library's reply type after each synchronous
    // call on this channel.
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        common::Error e = LibraryError(r.library_error);
        fail(e);
        return std::unexpected(e);
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        // The close-ok is sent without checking its status, because the connection ends either
        // way.
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          common::Error e = ProtocolError(m->reply_code, Text(m->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          fail(e);
          return std::unexpected(e);
        }
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          common::Error e = ProtocolError(m->reply_code, Text(m->reply_text));
          amqp_channel_close_ok_t ok{};
          (void)sendResult(amqp_send_method(state, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
          // The channel's listeners receive the broker's reason as their error.
          closeChannel(id, &e);
          return std::unexpected(e);
        }
        // Any other server method in place of the expected reply falls through to the generic
        // error and ends the connection.
        break;
      // A NONE reply also ends in the generic error below.
      case AMQP_RESPONSE_NONE:
        break;
    }
    common::Error e{"unexpected reply from the broker"};
    fail(e);
    return std::unexpected(e);
  }

  // On each channel the frames come as method, then header, then body. Header and body frames are
  // matched to the pending entry in `incoming`, and frames with no such entry are dropped.
  void handleFrame(const amqp_frame_t& frame) {
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD:
        handleMethod(frame.channel, frame.payload.method);
        break;
      case AMQP_FRAME_HEADER: {
        auto it = incoming.find(frame.channel);
        // A header with no deliver or return before it on this channel is ignored.
        if (it == incoming.end()) break;
        Incoming& in = it->second;
        auto* p = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
        // Only flagged properties are copied; the others keep the Delivery's defaults.
        if (p != nullptr) {
          if (p->_flags & AMQP_BASIC_REPLY_TO_FLAG) in.delivery.ReplyTo = Text(p->reply_to);
          if (p->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
            in.delivery.CorrelationId = Text(p->correlation_id);
          }
          if (p->_flags & AMQP_BASIC_MESSAGE_ID_FLAG) in.delivery.MessageId = Text(p->message_id);
          if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
            in.delivery.ContentType = Text(p->content_type);
          }
        }
        in.remaining = frame.payload.properties.body_size;
        in.delivery.BodySize = in.remaining;
        // Too large to take: the body frames are read and dropped.
        in.delivery.TooLarge = in.remaining > kMaxBodySize;
        // A zero-length body completes the message at the header, because no body frames follow.
        if (in.remaining == 0) finish(frame.channel);
        break;
      }
      case AMQP_FRAME_BODY: {
        auto it = incoming.find(frame.channel);
        if (it == incoming.end()) break;
        Incoming& in = it->second;
        const amqp_bytes_t& b = frame.payload.body_fragment;
        // Discarded and oversized bodies are still counted down, so the end of the message is
        // found.
        if (!in.discard && !in.delivery.TooLarge) {
          in.delivery.Body.append(static_cast<const char*>(b.bytes), b.len);
        }
        // The min keeps `remaining` from wrapping when a frame carries more than announced: 3
        // expected and 5 received gives 0.
        in.remaining -= std::min<uint64_t>(in.remaining, b.len);
        if (in.remaining == 0) finish(frame.channel);
        break;
      }
      // Heartbeats need no handling here; the library keeps the heartbeat timing itself.
      default:  // heartbeat
        break;
    }
  }

  // Handles methods that arrive on their own, not as the reply to a synchronous call made here.
  void handleMethod(uint16_t id, const amqp_method_t& method) {
    switch (method.id) {
      // The broker closing the whole connection is answered with close-ok, then the connection
      // ends with the broker's reason.
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(method.decoded);
        common::Error e = ProtocolError(m->reply_code, Text(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        fail(e);
        break;
      }
      // The broker closing one channel shuts down only that channel's handle; the connection stays
      // open.
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(method.decoded);
        common::Error e = ProtocolError(m->reply_code, Text(m->reply_text));
        amqp_channel_close_ok_t ok{};
        (void)sendResult(amqp_send_method(state, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
        closeChannel(id, &e);
        break;
      }
      // A new deliver replaces any unfinished message on the same channel.
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(method.decoded);
        Incoming in;
        in.delivery.ConsumerTag = Text(m->consumer_tag);
        in.delivery.DeliveryTag = m->delivery_tag;
        in.delivery.Redelivered = m->redelivered != 0;
        auto it = channels.find(id);
        // The entry is still created, so the header and body frames for a closed channel are read
        // and dropped in order.
        if (it == channels.end()) {
          in.discard = true;
        } else {
          // A shared_ptr to the channel travels with the delivery, so finish() can find its
          // consumer after the map changes.
          in.delivery.channel = it->second;
        }
        incoming[id] = std::move(in);
        break;
      }
      // Messages the broker returns as unroutable are read to the end and thrown away.
      case AMQP_BASIC_RETURN_METHOD: {
        Incoming in;
        in.discard = true;
        incoming[id] = std::move(in);
        break;
      }
      // The broker cancelled a consumer, for instance because its queue was deleted; that
      // consumer's end stream is closed.
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(method.decoded);
        std::string tag = Text(m->consumer_tag);
        if (auto it = channels.find(id); it != channels.end()) it->second->cancelConsumer(tag);
        // The cancel-ok is owed only when the broker did not set nowait.
        if (!m->nowait) {
          amqp_basic_cancel_ok_t ok{};
          ok.consumer_tag = m->consumer_tag;
          (void)sendResult(amqp_send_method(state, id, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
        }
        break;
      }
      // Flow is only acknowledged with the same `active` value; publishing is not paused here.
      case AMQP_CHANNEL_FLOW_METHOD: {
        auto* m = static_cast<amqp_channel_flow_t*>(method.decoded);
        amqp_channel_flow_ok_t ok{};
        ok.active = m->active;
        (void)sendResult(amqp_send_method(state, id, AMQP_CHANNEL_FLOW_OK_METHOD, &ok));
        break;
      }
      default:  // blocked/unblocked, confirms, stale replies: nothing to do
        break;
    }
  }

  // The entry is taken out before delivery, so the channel has no pending message afterwards.
  void finish(uint16_t id) {
    auto it = incoming.find(id);
    if (it == incoming.end()) return;
    Incoming in = std::move(it->second);
    incoming.erase(it);
    // Returned messages and deliveries for a channel that was gone go nowhere.
    if (in.discard || !in.delivery.channel) return;
    // A tag with no consumer, for one that was cancelled meanwhile, gives null and drops the
    // message. Oversized deliveries are still sent, with an empty Body and TooLarge set.
    auto stream = in.delivery.channel->consumer(in.delivery.ConsumerTag);
    // Unbounded buffer: never blocks the I/O thread.
    if (stream) stream->Send(std::move(in.delivery));
  }

  // Handles the frames that the library held back while it waited for the
  // answer of a synchronous method. Frames of a channel that has been closed
  // meanwhile are dropped here, before its number can be given out again.
  void handleQueuedFrames() {
    // Stops once the library's queue is empty or the connection has ended.
    while (!done && amqp_frames_enqueued(state)) {
      amqp_frame_t frame;
      timeval tiny{0, 1};
      // With frames queued, this call takes the next one from the library's queue.
      int rc = amqp_simple_wait_frame_noblock(state, &frame, &tiny);
      if (rc != AMQP_STATUS_OK) {
        // A timeout means nothing more is ready. Any other status ends the connection.
        if (rc != AMQP_STATUS_TIMEOUT) fail(LibraryError(rc));
        return;
      }
      handleFrame(frame);
    }
  }

  // The lowest channel number that no open channel uses; 0 when none is left.
  uint16_t freeChannelNumber() const {
    // The negotiated channel-max. A value outside 1..65535 is taken as 65535, since AMQP's 0 means
    // no limit.
    int max = amqp_get_channel_max(state);
    if (max <= 0 || max > 65535) max = 65535;
    int id = 1;
    // The map is ordered: the first gap in 1, 2, 3... is the number.
    for (const auto& [used, ch] : channels) {
      if (used != id) break;
      ++id;
    }
    // Past the limit there is no number to give, and 0 tells OpenChannel so.
    return id > max ? 0 : static_cast<uint16_t>(id);
  }

  // Owned here and freed by destroy(). Dial also reads it, before the I/O thread starts.
  amqp_connection_state_t state;
  // Set by fail(), by an orderly Close, or by a broker connection close. run() then stops and
  // shuts the connection down.
  bool done = false;
  std::optional<common::Error> failure;
  // Open channels by number. The ordering is what freeChannelNumber relies on.
  std::map<uint16_t, std::shared_ptr<ClientChannel>> channels;
  // Messages being assembled, at most one per channel number.
  std::map<uint16_t, Incoming> incoming;
};

// ---------------------------------------------------------------------------

namespace {

// Owns a connection state until it is handed to a ClientConnection.
struct StateGuard {
  // Can be null when allocation fails; Dial checks this before using it.
  amqp_connection_state_t state = amqp_new_connection();
  ~StateGuard() {
    if (state != nullptr) amqp_destroy_connection(state);
  }
  // After release the guard no longer frees the state; its new owner does.
  amqp_connection_state_t release() { return std::exchange(state, nullptr); }
};

// During login a broker connection.close carries the reason, for example bad credentials. Close()
// uses the same mapping for its reply.
common::Error LoginError(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    return ProtocolError(m->reply_code, Text(m->reply_text));
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return LibraryError(r.library_error);
  return common::Error{"unexpected reply from the broker during the handshake"};
}

// Returns 0 when the address cannot be read or is neither IPv4 nor IPv6.
int LocalPortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

const char kSchemeError[] = "AMQP scheme must be either 'amqp://' or 'amqps://'";

// Percent-decodes a query key or value; nullopt for a broken escape.
std::optional<std::string> PercentDecoded(std::string_view text) {
  // For example, "%2F" gives "/" and "a%41" gives "aA". '+' is kept as it is, not read as a space.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // For example, text "a%4" (size 3) at i = 1 has 3 >= 3 and fails, while "%41" at i = 0 has 2 <
    // 3 and goes on.
    if (i + 2 >= text.size()) return std::nullopt;  // needs two hex digits
    unsigned value = 0;
    // Both digits must be hex in either case. "%4z" stops after one digit and fails the end check.
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// A whole decimal number in [min, max]; nullopt otherwise.
std::optional<long long> Number(std::string_view text, long long min, long long max) {
  // Empty text is rejected separately. from_chars refuses a leading '+', and the end check rejects
  // trailing text such as "12abc".
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return std::nullopt;
  }
  return value;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7f away from negative arguments to tolower.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Applies one query parameter; an error names the key, never the value.
common::Status ApplyQueryParameter(DialSettings& settings, const std::string& key,
                                   const std::string& value) {
  // The value is left out of the message because it can be a file path or another setting from the
  // URI.
  auto bad = [&key] { return common::Fail(fmt::format("invalid AMQP URI: bad value for {}", key)); };
  if (key == "heartbeat") {
    // The heartbeat is in seconds, from 0 to 65535.
    auto n = Number(value, 0, 65535);
    if (!n) return bad();
    // 0 would switch the heartbeat off, and with it the only way to notice
    // a network that went silent: the default stays.
    if (*n > 0) settings.Heartbeat = static_cast<int>(*n);
  } else if (key == "connection_timeout") {
    // In milliseconds, from 1 ms to one day.
    auto n = Number(value, 1, 24LL * 3600 * 1000);
    if (!n) return bad();
    settings.ConnectTimeout = std::chrono::milliseconds(*n);
  } else if (key == "channel_max") {
    auto n = Number(value, 0, 65535);
    if (!n) return bad();
    settings.ChannelMax = static_cast<int>(*n);
  } else if (key == "frame_max") {
    // 4096 is AMQP's smallest frame size; the upper bound keeps the value within the int the
    // library takes.
    auto n = Number(value, 4096, std::numeric_limits<int32_t>::max());
    if (!n) return bad();
    settings.FrameMax = static_cast<int>(*n);
  } else if (key == "cacertfile") {
    // File paths are taken as given; only Dial's loading checks them.
    settings.CaCertFile = value;
  } else if (key == "certfile") {
    settings.CertFile = value;
  } else if (key == "keyfile") {
    settings.KeyFile = value;
  } else if (key == "auth_mechanism") {
    // Case-insensitive, so "EXTERNAL" and "Plain" are both accepted; any other mechanism is an
    // error.
    const std::string mechanism = Lower(value);
    if (mechanism == "external") {
      settings.ExternalAuth = true;
    } else if (mechanism == "plain") {
      settings.ExternalAuth = false;
    } else {
      return bad();
    }
  }
  // Any other key is ignored.
  return {};
}

}  // namespace

common::Result<DialSettings> ParseAmqpUri(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos) return common::Fail(kSchemeError);
  const std::string scheme = Lower(uri.substr(0, sep));
  if (scheme != "amqp" && scheme != "amqps") return common::Fail(kSchemeError);
  std::string_view rest = uri.substr(sep + 3);
  std::string_view query;
  // The query is split off, so the library parses only scheme, credentials, host, port and path.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // The library parses the rest (and decodes user, password, virtual host);
  // its results point into `buffer`.
  std::string buffer = scheme + "://" + std::string(rest);
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  // The message carries only the library's text, never the URI, which may hold a password.
  if (int rc = amqp_parse_url(buffer.data(), &info); rc != AMQP_STATUS_OK) {
    return common::Fail(fmt::format("invalid AMQP URI: {}", amqp_error_string2(rc)));
  }
  DialSettings settings;
  // The library sets `ssl` for the amqps scheme.
  settings.Tls = info.ssl != 0;
  settings.Host = info.host != nullptr ? info.host : "";
  settings.Port = info.port;
  settings.User = info.user != nullptr ? info.user : "";
  settings.Password = info.password != nullptr ? info.password : "";
  // "amqp://host" and "amqp://host/" both mean the default virtual host.
  settings.Vhost = info.vhost != nullptr ? info.vhost : "";
  if (settings.Vhost.empty()) settings.Vhost = "/";

  // Pairs are split on '&' and then on the first '='.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // When there is no '&', this pair is the last one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A key without '=' gets an empty value, which fails the numeric keys and sets a file key to
    // empty.
    auto key = PercentDecoded(pair.substr(0, eq));
    auto value = PercentDecoded(eq == std::string_view::npos ? std::string_view()
                                                             : pair.substr(eq + 1));
    if (!key || !value) return common::Fail("invalid AMQP URI: bad percent-encoding in the query");
    // The first bad parameter stops the parse with its error.
    if (auto applied = ApplyQueryParameter(settings, *key, *value); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return settings;
}

common::Result<OpenedConnection> ClientConnection::Dial(const std::string& url) {
  // Error texts name the host and port at most: the string holds a password.
  auto parsed = ParseAmqpUri(url);
  if (!parsed) return std::unexpected(parsed.error());
  const DialSettings& settings = *parsed;
  // Host and port only, so the password never appears in an error text.
  const std::string where = fmt::format("{}:{}", settings.Host, settings.Port);

  StateGuard guard;
  if (guard.state == nullptr) return common::Fail("out of memory");
  amqp_socket_t* socket = nullptr;
  if (settings.Tls) {
    // Peer and host-name checks are always on. The system's trusted certificates are loaded, and
    // cacertfile adds to them.
    socket = amqp_ssl_socket_new(guard.state);
    if (socket != nullptr) {
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
      auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
      if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return common::Fail("TLS: cannot load the system's trusted certificates");
      }
      if (!settings.CaCertFile.empty() &&
          amqp_ssl_socket_set_cacert(socket, settings.CaCertFile.c_str()) != AMQP_STATUS_OK) {
        return common::Fail("TLS: cannot load the certificates of cacertfile");
      }
      // A client certificate needs both certfile and keyfile; either one alone is an error.
      if (!settings.CertFile.empty() || !settings.KeyFile.empty()) {
        if (settings.CertFile.empty() || settings.KeyFile.empty() ||
            amqp_ssl_socket_set_key(socket, settings.CertFile.c_str(),
                                    settings.KeyFile.c_str()) != AMQP_STATUS_OK) {
          return common::Fail("TLS: cannot load the client certificate (certfile, keyfile)");
        }
      }
    }
  } else {
    socket = amqp_tcp_socket_new(guard.state);
  }
  if (socket == nullptr) return common::Fail("cannot create a socket");

  // The TCP connect (and, for amqps, the TLS handshake) within the connect
  // time-out, then the AMQP handshake within as long again.
  const auto ms = settings.ConnectTimeout.count();
  // For example, 2500 ms gives {2 s, 500000 µs}.
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (int rc = amqp_socket_open_noblock(socket, settings.Host.c_str(), settings.Port, &timeout);
      rc != AMQP_STATUS_OK) {
    return common::Fail(fmt::format("dial {}: {}", where, amqp_error_string2(rc)));
  }
  // The login below gets the same time limit again.
  amqp_set_handshake_timeout(guard.state, &timeout);

  // The library's client properties, with one capability more: a consumer
  // whose queue is deleted is cancelled by the broker (basic.cancel), so the
  // consumer task learns of it and declares the queue again.
  amqp_table_entry_t capability{};
  // The table points at stack locals, which live until amqp_login_with_properties returns.
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  // With EXTERNAL the user name is passed as the identity and no password is sent.
  amqp_rpc_reply_t r =
      settings.ExternalAuth
          ? amqp_login_with_properties(guard.state, settings.Vhost.c_str(), settings.ChannelMax,
                                       settings.FrameMax, settings.Heartbeat, &properties,
                                       AMQP_SASL_METHOD_EXTERNAL, settings.User.c_str())
          : amqp_login_with_properties(guard.state, settings.Vhost.c_str(), settings.ChannelMax,
                                       settings.FrameMax, settings.Heartbeat, &properties,
                                       AMQP_SASL_METHOD_PLAIN, settings.User.c_str(),
                                       settings.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::unexpected(LoginError(r));
  // Once open, the library waits without limit; calls are bounded by the
  // callers' time-out (ClientConnection::call) and the heartbeat.
  amqp_set_rpc_timeout(guard.state, nullptr);

  // Read while the guard still owns the state, before the Io takes it.
  const int fd = amqp_get_sockfd(guard.state);
  const int port = LocalPortOf(fd);
  // From here the Io owns the state, so each early return below frees it through the connection's
  // destructor.
  auto io = std::make_unique<Io>(guard.release());
  std::shared_ptr<ClientConnection> conn(new ClientConnection(std::move(io), port));
  // Without the eventfd, post() could not wake the I/O thread.
  if (conn->wakeFd_ < 0) return common::Fail("cannot create an eventfd");
  {
    common::MutexLock lock(conn->mu_);
    // breakSocket works on its own descriptor for the same socket, so another thread can shut the
    // socket down without touching the library's state. Holding mu_ keeps it consistent with
    // breakSocket and shutdown.
    conn->breakFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (conn->breakFd_ < 0) return common::Fail("cannot duplicate the socket");
  }
  // The first listener is in place before the I/O thread runs, so nothing
  // can shut the connection down unwatched.
  OpenedConnection opened{conn, conn->NotifyClose()};
  // The detached thread holds a shared_ptr, so the connection lives at least until run() returns.
  std::thread([conn] { conn->run(); }).detach();
  return opened;
}

// The eventfd is non-blocking, so run()'s draining read returns at once when nothing was posted.
ClientConnection::ClientConnection(std::unique_ptr<Io> io, int localPort)
    : io_(std::move(io)), localPort_(localPort), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClientConnection::~ClientConnection() {
  if (wakeFd_ >= 0) close(wakeFd_);
  common::MutexLock lock(mu_);
  if (breakFd_ >= 0) close(breakFd_);
}

// Returns false once shutdown() has set down_. Checking down_ and queueing under the same lock
// means every command is either taken by shutdown or refused here.
bool ClientConnection::post(std::function<void(Io*)> fn) {
  {
    common::MutexLock lock(mu_);
    if (down_) return false;
    commands_.push_back(std::move(fn));
  }
  // Adds 1 to the eventfd counter, making the I/O thread's poll return; the write's result is
  // ignored.
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  return true;
}

// Returns an error only on timeout; what the closure did reaches the caller through the result it
// writes.
common::Status ClientConnection::call(std::function<void(Io*)> fn) {
  // The command keeps the promise alive: the caller may return as soon as
  // the value is set.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([&fn, done](Io* io) {
        fn(io);
        done->set_value();
      })) {
    // When posting is refused, fn runs on this thread with a null Io, so it keeps its ClosedError
    // result and call itself reports success.
    fn(nullptr);
    return {};
  }
  // For example, with kCallTimeout exceeded because the broker stopped answering, the socket is
  // broken below.
  if (finished.wait_for(kCallTimeout) == std::future_status::ready) return {};
  // No answer in time: the connection counts as broken. Shutting the socket
  // down makes the I/O thread's library calls fail at once; fn refers to
  // the caller's frame, so the wait for it goes on until it has returned.
  breakSocket();
  finished.wait();
  return std::unexpected(TimeoutError());
}

// shutdown() on the duplicate acts on the shared socket, so the library's blocked reads and writes
// return with an error.
void ClientConnection::breakSocket() {
  common::MutexLock lock(mu_);
  if (breakFd_ >= 0) ::shutdown(breakFd_, SHUT_RDWR);
}

// Runs on the detached thread until the connection is done, then shuts it down.
void ClientConnection::run() {
  Io& io = *io_;
  const int fd = amqp_get_sockfd(io.state);
  while (!io.done) {
    // Poll only when the library holds nothing buffered, otherwise ready frames would wait for the
    // poll time-out.
    if (!amqp_frames_enqueued(io.state) && !amqp_data_in_buffer(io.state)) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      // The poll result is ignored; the steps below find out what is ready on their own.
      poll(fds, 2, kPollMillis);
    }
    uint64_t count;
    (void)!read(wakeFd_, &count, sizeof count);

    // Commands run without mu_, so other threads can keep posting; theirs wait for the next round.
    std::deque<std::function<void(Io*)>> commands;
    {
      common::MutexLock lock(mu_);
      commands.swap(commands_);
    }
    // Once a command has ended the connection, the rest of the batch gets null and keeps its
    // closed result.
    for (auto& command : commands) command(io.done ? nullptr : &io);
    if (io.done) break;

    // A tiny but non-zero wait lets the library notice a missed heartbeat.
    for (int i = 0; i < 64 && !io.done; ++i) {
      amqp_frame_t frame;
      timeval tiny{0, 1};
      int rc = amqp_simple_wait_frame_noblock(io.state, &frame, &tiny);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) {
        io.fail(LibraryError(rc));
        break;
      }
      io.handleFrame(frame);
      // A body frame is copied (or dropped) by now: its buffer goes back at
      // once, so a large message never piles up in the library's buffers.
      if (frame.frame_type == AMQP_FRAME_BODY) {
        // Only the buffers of this frame's channel are released here; the rest are released after
        // the loop.
        amqp_maybe_release_buffers_on_channel(io.state, frame.channel);
      }
    }
    if (!io.done) amqp_maybe_release_buffers(io.state);
  }
  // The failure is null after an orderly Close, so the listeners are closed without an error.
  shutdown(io.failure ? &*io.failure : nullptr);
}

// Runs once, on the I/O thread, when run() ends.
void ClientConnection::shutdown(const common::Error* error) {
  std::deque<std::function<void(Io*)>> commands;
  std::vector<std::shared_ptr<CloseListener>> listeners;
  {
    common::MutexLock lock(mu_);
    // From now on post() refuses commands, so the swapped-out ones are the last.
    down_ = true;
    commands.swap(commands_);
    listeners.swap(listeners_);
  }
  // The library state goes first, so no later step can use it.
  io_->destroy();
  {
    common::MutexLock lock(mu_);
    // After this, breakSocket finds -1 and does nothing.
    if (breakFd_ >= 0) close(breakFd_);
    breakFd_ = -1;
  }
  // Moved out first, so each channel's shutdown works on a map that no longer holds it.
  auto channels = std::move(io_->channels);
  io_->channels.clear();
  io_->incoming.clear();
  for (auto& [id, ch] : channels) ch->shutdown(error);
  channels.clear();
  // Releases the callers still waiting in call(); their closures see null and report ClosedError.
  for (auto& command : commands) command(nullptr);
  // Each listener gets the error only when the connection failed, and is closed in every case.
  for (auto& l : listeners) {
    if (error != nullptr) l->Send(*error);
    l->Close();
  }
}

// Runs on the I/O thread so that choosing a channel number, opening the channel and registering it
// cannot interleave with frame handling.
common::Result<OpenedChannel> ClientConnection::OpenChannel() {
  common::Result<OpenedChannel> result = std::unexpected(ClosedError());
  auto called = call([&](Io* io) {
    if (io == nullptr) return;
    // Frames held back for a channel closed meanwhile must be gone before
    // its number is given out again.
    io->handleQueuedFrames();
    if (io->done) return;
    const uint16_t id = io->freeChannelNumber();
    if (id == 0) {
      result = common::Fail("channel id space exhausted");
      return;
    }
    // The call's own result is not used; the reply is judged through amqp_get_rpc_reply.
    amqp_channel_open(io->state, id);
    if (auto st = io->rpcResult(id, amqp_get_rpc_reply(io->state)); !st) {
      result = std::unexpected(st.error());
      return;
    }
    // The channel holds a shared_ptr to its connection, so the connection outlives all its
    // handles.
    auto ch = std::make_shared<ClientChannel>(shared_from_this(), id);
    // From here, frames on this number reach this handle, and isOpen accepts it.
    io->channels[id] = ch;
    // Registered on the I/O thread, before the next frame (a close right
    // after the open, say) is read.
    result = OpenedChannel{ch, ch->NotifyClose()};
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// Sends connection.close and marks the connection done, so run() leaves its loop and calls
// shutdown.
common::Status ClientConnection::Close() {
  common::Status result = std::unexpected(ClosedError());
  auto called = call([&](Io* io) {
    if (io == nullptr) return;
    // The broker's close-ok, or its own close in its place, decides the result.
    amqp_rpc_reply_t r = amqp_connection_close(io->state, AMQP_REPLY_SUCCESS);
    result = r.reply_type == AMQP_RESPONSE_NORMAL ? common::Status{}
                                                  : std::unexpected(LoginError(r));
    // An orderly end: listeners are closed without a notice.
    io->done = true;
  });
  if (!called) return called;
  return result;
}

// The listener is created with capacity 1. After shutdown it comes back already closed, so a late
// caller still sees the end.
std::shared_ptr<CloseListener> ClientConnection::NotifyClose() {
  auto listener = std::make_shared<CloseListener>(1);
  common::MutexLock lock(mu_);
  if (down_) {
    listener->Close();
  } else {
    listeners_.push_back(listener);
  }
  return listener;
}

bool ClientConnection::IsClosed() const {
  common::MutexLock lock(mu_);
  return down_;
}

// ---------------------------------------------------------------------------

ClientChannel::ClientChannel(std::shared_ptr<ClientConnection> conn, uint16_t id)
    : conn_(std::move(conn)), id_(id) {}

bool ClientChannel::IsClosed() const {
  common::MutexLock lock(mu_);
  return down_;
}

// When the channel is no longer open, the result stays ClosedError.
common::Result<QueueState> ClientChannel::QueueDeclare(const std::string& queue, bool passive,
                                                       bool durable, bool autoDelete,
                                                       bool exclusive, bool noWait,
                                                       const Table& args) {
  common::Result<QueueState> result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    FieldTable table(args);
    // With noWait no reply is read. The result repeats the given name with zero counts, so a queue
    // whose name the server chooses is reported with an empty name.
    if (noWait) {
      amqp_queue_declare_t m{};
      m.queue = Bytes(queue);
      m.passive = passive;
      m.durable = durable;
      m.exclusive = exclusive;
      m.auto_delete = autoDelete;
      m.nowait = 1;
      m.arguments = table.table;
      if (auto st = io->sendResult(amqp_send_method(io->state, id_, AMQP_QUEUE_DECLARE_METHOD, &m));
          !st) {
        result = std::unexpected(st.error());
        return;
      }
      result = QueueState{queue, 0, 0};
      return;
    }
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(io->state, id_, Bytes(queue), passive,
                                                     durable, exclusive, autoDelete, table.table);
    // A normal reply without a declare-ok is also reported as ClosedError.
    if (auto st = io->rpcResult(id_, amqp_get_rpc_reply(io->state)); !st || ok == nullptr) {
      result = std::unexpected(st ? ClosedError() : st.error());
      return;
    }
    result = QueueState{Text(ok->queue), ok->message_count, ok->consumer_count};
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// The library takes the prefetch size before the count, the reverse of this signature.
common::Status ClientChannel::Qos(uint16_t prefetchCount, uint32_t prefetchSize, bool global) {
  common::Status result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    amqp_basic_qos(io->state, id_, prefetchSize, prefetchCount, global);
    result = io->rpcResult(id_, amqp_get_rpc_reply(io->state));
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// The subscription has two streams. Deliveries go to `into` when given, otherwise to a new stream;
// the new stream is always the one closed when the consumer ends. With `into`, the returned stream
// only signals the end.
common::Result<std::shared_ptr<ConsumerStream>> ClientChannel::Consume(
    const std::string& queue, const std::string& consumer, bool autoAck, bool exclusive,
    bool noLocal, bool noWait, const Table& args, std::shared_ptr<ConsumerStream> into) {
  common::Result<std::shared_ptr<ConsumerStream>> result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    FieldTable table(args);
    // The maximum capacity makes the stream effectively unbounded, which finish() relies on so it
    // never blocks the I/O thread.
    auto stream = std::make_shared<ConsumerStream>(std::numeric_limits<std::size_t>::max());
    const Subscription subscription{into ? into : stream, stream};
    if (noWait) {
      amqp_basic_consume_t m{};
      m.queue = Bytes(queue);
      m.consumer_tag = Bytes(consumer);
      m.no_local = noLocal;
      m.no_ack = autoAck;
      m.exclusive = exclusive;
      m.nowait = 1;
      m.arguments = table.table;
      if (auto st = io->sendResult(amqp_send_method(io->state, id_, AMQP_BASIC_CONSUME_METHOD, &m));
          !st) {
        result = std::unexpected(st.error());
        return;
      }
      // With noWait no consume-ok names the consumer, so it is registered under the caller's tag.
      addConsumer(consumer, subscription);
      result = stream;
      return;
    }
    amqp_basic_consume_ok_t* ok = amqp_basic_consume(io->state, id_, Bytes(queue), Bytes(consumer),
                                                     noLocal, autoAck, exclusive, table.table);
    if (auto st = io->rpcResult(id_, amqp_get_rpc_reply(io->state)); !st || ok == nullptr) {
      result = std::unexpected(st ? ClosedError() : st.error());
      return;
    }
    // Registered under the tag in consume-ok, which the broker chooses when `consumer` is empty.
    addConsumer(Text(ok->consumer_tag), subscription);
    result = stream;
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

namespace {

// Of the message properties only content type and correlation id are sent, and each only when it
// is not empty.
common::Status SendPublish(ClientConnection::Io* io, uint16_t channel, const std::string& exchange,
                           const std::string& key, bool mandatory, bool immediate,
                           const Publishing& msg) {
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (!msg.ContentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(msg.ContentType);
  }
  if (!msg.CorrelationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(msg.CorrelationId);
  }
  // A publish reads no reply, so only write failures show here.
  return io->sendResult(amqp_basic_publish(io->state, channel, Bytes(exchange), Bytes(key),
                                           mandatory, immediate, &props, Bytes(msg.Body)));
}

}  // namespace

common::Status ClientChannel::Publish(const std::string& exchange, const std::string& key,
                                      bool mandatory, bool immediate, const Publishing& msg) {
  common::Status result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    result = SendPublish(io, id_, exchange, key, mandatory, immediate, msg);
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// Publish and ack go out in one command, so nothing else on the connection comes between them.
common::Status ClientChannel::PublishAndAck(const std::string& exchange, const std::string& key,
                                            const Publishing& msg, uint64_t deliveryTag) {
  common::Status result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    result = SendPublish(io, id_, exchange, key, false, false, msg);
    // The ack is sent even when the publish failed, as long as the channel is still open. Its
    // status is not returned; the result reports the publish.
    if (io->isOpen(id_, this)) (void)io->sendResult(amqp_basic_ack(io->state, id_, deliveryTag, false));
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// With `multiple`, every unacknowledged delivery up to deliveryTag is acknowledged.
common::Status ClientChannel::Ack(uint64_t deliveryTag, bool multiple) {
  common::Status result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    result = io->sendResult(amqp_basic_ack(io->state, id_, deliveryTag, multiple));
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// The handle is removed only after the broker's close-ok. A broker close in its place is handled
// inside rpcResult.
common::Status ClientChannel::Close() {
  common::Status result = std::unexpected(ClosedError());
  auto called = conn_->call([&](ClientConnection::Io* io) {
    if (io == nullptr || !io->isOpen(id_, this)) return;
    // The listeners of a handle closed this way get no error.
    result = io->rpcResult(id_, amqp_channel_close(io->state, id_, AMQP_REPLY_SUCCESS));
    if (result) io->closeChannel(id_, nullptr);
  });
  if (!called) return std::unexpected(called.error());
  return result;
}

// Works like ClientConnection::NotifyClose, but for this channel.
std::shared_ptr<CloseListener> ClientChannel::NotifyClose() {
  auto listener = std::make_shared<CloseListener>(1);
  common::MutexLock lock(mu_);
  if (down_) {
    listener->Close();
  } else {
    listeners_.push_back(listener);
  }
  return listener;
}

// Each consumer's end stream is closed. When `into` was given, that delivery stream is left open.
void ClientChannel::shutdown(const common::Error* error) {
  std::vector<std::shared_ptr<CloseListener>> listeners;
  std::map<std::string, Subscription> consumers;
  {
    common::MutexLock lock(mu_);
    down_ = true;
    listeners.swap(listeners_);
    consumers.swap(consumers_);
  }
  // Listeners and streams are notified outside mu_, from the swapped-out copies.
  for (auto& [tag, subscription] : consumers) subscription.ended->Close();
  for (auto& l : listeners) {
    if (error != nullptr) l->Send(*error);
    l->Close();
  }
}

// A second consumer with the same tag replaces the first in the map.
void ClientChannel::addConsumer(const std::string& tag, Subscription subscription) {
  common::MutexLock lock(mu_);
  consumers_[tag] = std::move(subscription);
}

// Called by finish() on the I/O thread. It returns the delivery stream, or null for an unknown
// tag.
std::shared_ptr<ConsumerStream> ClientChannel::consumer(const std::string& tag) {
  common::MutexLock lock(mu_);
  auto it = consumers_.find(tag);
  return it == consumers_.end() ? nullptr : it->second.deliveries;
}

// An unknown tag does nothing, so a broker cancel for a consumer that is already gone is harmless.
void ClientChannel::cancelConsumer(const std::string& tag) {
  std::shared_ptr<ConsumerStream> ended;
  {
    common::MutexLock lock(mu_);
    auto it = consumers_.find(tag);
    if (it == consumers_.end()) return;
    ended = std::move(it->second.ended);
    consumers_.erase(it);
  }
  // Closed after mu_ is released.
  ended->Close();
}

}  // namespace rabbitmq
