// The self-healing Connection and Channel records against the real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "broker_fixture.h"

namespace {

using namespace std::chrono_literals;
using broker_test::BrokerTest;
using testing_support::WaitFor;

const std::string kClosed = "Exception (504) Reason: \"channel/connection is not open\"";

// The broker URL without its trailing "/" (the default virtual host).
std::string BaseUrl() {
  std::string url = testing_support::AmqpUrl();
  if (url.ends_with('/')) url.pop_back();
  return url;
}

class ConnectionTest : public BrokerTest {};

TEST_F(ConnectionTest, VirtualHostForms) {
  for (const std::string suffix : {"", "/", "/%2f", "/%2F"}) {
    auto conn = rabbitmq::Dial(BaseUrl() + suffix);
    ASSERT_TRUE(conn.has_value()) << suffix << ": " << conn.error().text;
    EXPECT_TRUE((*conn)->Close()) << suffix;
  }
  auto missing = rabbitmq::Dial(BaseUrl() + "/no-such-vhost");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("Exception (530) Reason: \"NOT_ALLOWED"))
      << missing.error().text;
}

TEST_F(ConnectionTest, WrongPasswordIsRefusedWithoutTheSecretInTheError) {
  std::string url = BaseUrl();
  const auto at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  url = "amqp://guest:Wr0ng-s3cret" + url.substr(at) + "/";
  auto conn = rabbitmq::Dial(url);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().text.starts_with("Exception (403) Reason: \"ACCESS_REFUSED"))
      << conn.error().text;
  EXPECT_EQ(conn.error().text.find("Wr0ng-s3cret"), std::string::npos);
}

TEST_F(ConnectionTest, HeartbeatOfTenSecondsIsNegotiated) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  auto listed = common::RunProcess({"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q",
                                    "list_connections", "peer_port", "timeout"},
                                   common::ChildOutput::kCapture, 30s);
  ASSERT_TRUE(listed && listed->exit_status == 0);
  EXPECT_NE(listed->output.find(std::to_string(conn->LocalPort()) + "\t10\n"), std::string::npos)
      << listed->output;
}

TEST_F(ConnectionTest, UriWithAQueryPartAndAnyCaseSchemeDialsWithItsSettings) {
  // "amqp://guest:guest@127.0.0.1:5673/" -> "AMQP://guest:guest@127.0.0.1:5673/?..."
  const std::string url = testing_support::AmqpUrl();
  ASSERT_TRUE(url.starts_with("amqp://"));
  const std::string withQuery = "AMQP" + url.substr(4) +
                                (url.ends_with('/') ? "" : "/") +
                                "?heartbeat=7&frame_max=65536&channel_max=64"
                                "&connection_timeout=5000&unknown_key=1";
  auto conn = rabbitmq::Dial(withQuery);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  connections_.push_back(*conn);
  auto listed = common::RunProcess({"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q",
                                    "list_connections", "peer_port", "timeout", "frame_max",
                                    "channel_max"},
                                   common::ChildOutput::kCapture, 30s);
  ASSERT_TRUE(listed && listed->exit_status == 0);
  EXPECT_NE(listed->output.find(std::to_string((*conn)->LocalPort()) + "\t7\t65536\t64\n"),
            std::string::npos)
      << listed->output;
  auto ch = (*conn)->Channel();
  ASSERT_TRUE(ch.has_value()) << ch.error().text;
  EXPECT_TRUE((*ch)->Close());
}

TEST_F(ConnectionTest, ChannelCloseTwiceGivesTheClosedError) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  EXPECT_FALSE((*ch)->IsClosed());
  EXPECT_TRUE((*ch)->Close());
  EXPECT_TRUE((*ch)->IsClosed());
  auto again = (*ch)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, kClosed);
  // Operations on the closed record fail with the same error.
  auto declared = (*ch)->QueueDeclare(Queue("closed-ch"), true, false, false, false, {});
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().text, kClosed);
}

TEST_F(ConnectionTest, OrderlyCloseEndsSupervisionAndClosesChannels) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  const int port = conn->LocalPort();
  EXPECT_GT(port, 0);

  EXPECT_TRUE(conn->Close());
  // The channel supervisor closes its record.
  EXPECT_TRUE(WaitFor([&] { return (*ch)->IsClosed(); }, 5s));
  auto second = conn->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, kClosed);
  auto opened = conn->Channel();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text, kClosed);
  // No re-dial follows (the supervisor would try after 5 s).
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(conn->LocalPort(), 0);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(ConnectionTest, ChannelClosedByTheBrokerIsReopened) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  auto before = (*ch)->Client();
  {
    logging::CaptureForTest log;
    EXPECT_FALSE((*ch)->HasConsumer(Queue("no-such-queue")));  // 404 closes the channel
  }
  EXPECT_TRUE(before->IsClosed());
  EXPECT_FALSE((*ch)->IsClosed());
  // About 5 s later the supervisor has a new client channel in place.
  ASSERT_TRUE(WaitFor([&] { return (*ch)->Client() != before; }, 10s));
  const std::string queue = Queue("reopened");
  auto declared = (*ch)->QueueDeclare(queue, true, false, false, false,
                                      {{"x-queue-type", "classic"}});
  ASSERT_TRUE(declared.has_value()) << declared.error().text;
  EXPECT_EQ(declared->Name, queue);
  EXPECT_TRUE((*ch)->Close());
}

TEST_F(ConnectionTest, StaleHandleFailsWithTheClosedError) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  auto client = (*ch)->Client();
  EXPECT_TRUE((*ch)->Close());
  rabbitmq::Delivery stale;
  stale.DeliveryTag = 1;
  stale.channel = client;
  auto acked = stale.Ack();
  ASSERT_FALSE(acked.has_value());
  EXPECT_EQ(acked.error().text, kClosed);
}

TEST_F(ConnectionTest, BrokerClosingTheConnectionIsHealedSilently) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("heal-close");
  StartServe(conn, queue, [](const rabbitmq::Request& request) {
    const std::string_view r = request.Body;
    return common::Reply{"got " + std::string(r), std::nullopt, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  const int port = conn->LocalPort();
  ASSERT_TRUE(testing_support::CloseBrokerConnection(port));
  EXPECT_TRUE(WaitFor([&] { return conn->IsClosed(); }, 5s));

  // Re-dial after 5 s, re-open and re-subscribe after 5 s more each.
  ASSERT_TRUE(WaitFor([&] { return conn->LocalPort() != 0 && conn->LocalPort() != port; }, 15s));
  ASSERT_TRUE(WaitConsumed(queue, 30s));
  auto reply = requester_.Request(queue, "again", "c-heal");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "got again");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Open queue: " + queue});
}

}  // namespace
