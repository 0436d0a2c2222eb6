// IsConnectedToMessageQueue against the test broker: a peripheral's queue
// counts as served only while somebody consumes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/log.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;

class QueuePresenceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto conn = rabbitmq::Dial(testing_support::AmqpUrl());
    ASSERT_TRUE(conn.has_value()) << conn.error().text
                                  << " (scripts/test-services.sh start starts the broker)";
    conn_ = *conn;
    // An id of its own keeps the queue name apart from parallel runs.
    drawer_.TillnexId = 900000000LL + ::getpid() * 100LL +
                        std::chrono::steady_clock::now().time_since_epoch().count() % 100;
    drawer_.VendorId = "0416";
    drawer_.ProductId = "5011";
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
  }

  std::shared_ptr<rabbitmq::Connection> conn_;
  Peripheral drawer_;
};

TEST_F(QueuePresenceTest, MissingQueueIsNotConnectedAndIsLogged) {
  logging::CaptureForTest log;
  EXPECT_FALSE(drawer_.IsConnectedToMessageQueue(*conn_));
  const std::vector<std::string> lines = log.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to inspect queue '" + drawer_.GetQueue() + "': "))
      << lines[0];
}

TEST_F(QueuePresenceTest, QueueCountsOnlyWhileItHasAConsumer) {
  auto channel = conn_->Channel();
  ASSERT_TRUE(channel.has_value()) << channel.error().text;
  const std::string queue = drawer_.GetQueue();
  // Exclusive: the broker removes it with this connection.
  auto declared = (*channel)->QueueDeclare(queue, false, false, true, false, {});
  ASSERT_TRUE(declared.has_value()) << declared.error().text;

  EXPECT_FALSE(drawer_.IsConnectedToMessageQueue(*conn_)) << "declared, nobody consumes";

  auto stream = (*channel)->Consume(queue, "", false, false, false, false, {});
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  EXPECT_TRUE(testing_support::WaitFor([&] { return drawer_.IsConnectedToMessageQueue(*conn_); },
                                       10s));

  // The check's own channel is closed again each time: the consuming channel
  // is untouched and the answer stays the same.
  EXPECT_TRUE(drawer_.IsConnectedToMessageQueue(*conn_));
  (void)(*channel)->Close();
}

TEST_F(QueuePresenceTest, ClosedConnectionIsNotConnectedAndLogsNothing) {
  ASSERT_TRUE(conn_->Close().has_value());
  logging::CaptureForTest log;
  EXPECT_FALSE(drawer_.IsConnectedToMessageQueue(*conn_));
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  conn_.reset();
}

}  // namespace
}  // namespace peripheral
