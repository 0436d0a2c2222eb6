// The broker application stops and starts again: a served queue is consumed
// again and answers requests, and supervision logs nothing. This stops every
// connection on the node, so CTest runs it alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "broker_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

bool Rabbitmqctl(const std::string& command) {
  auto done = common::RunProcess({"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q", command},
                                 common::ChildOutput::kDiscard, 120s);
  return done && done->exit_status == 0;
}

class BrokerRestart : public broker_test::BrokerTest {
 protected:
  void TearDown() override {
    Rabbitmqctl("start_app");  // whatever happened, leave the broker running
    testing_support::AmqpRequester cleaner;
    for (const auto& q : queues_) cleaner.DeleteQueue(q);
    for (auto& c : connections_) (void)c->Close();
  }
};

TEST_F(BrokerRestart, ServedQueueIsConsumedAgainAndAnswers) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("restart");
  StartServe(conn, queue, [](const rabbitmq::Request& r) {
    return common::Reply{"pong " + std::string(r.Body), std::nullopt, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  const int port = conn->LocalPort();

  ASSERT_TRUE(Rabbitmqctl("stop_app"));
  EXPECT_TRUE(WaitFor([&] { return conn->IsClosed(); }, 25s));
  ASSERT_TRUE(Rabbitmqctl("start_app"));
  ASSERT_TRUE(Rabbitmqctl("await_startup"));

  testing_support::AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  // Re-dial, re-open and re-subscribe each come at most 5 s after the
  // previous step; a step that comes too early waits another 5 s.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto info = requester.Inspect(queue);
        return info && info->consumers > 0;
      },
      30s));
  EXPECT_NE(conn->LocalPort(), port);
  auto reply = requester.Request(queue, "ping", "c-restart");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "pong ping");
  EXPECT_EQ(reply->correlationId, "c-restart");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Open queue: " + queue});
}

}  // namespace
