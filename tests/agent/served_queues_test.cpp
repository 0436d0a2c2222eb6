// The registry of queues this process serves, and services started through
// it against the test broker: one service per queue, and a queue whose
// set-up failed leaves the registry so that the next check tries again.
#include "agent/served_queues.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/log.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using agent::ServedKind;
using agent::ServedQueue;

ServedQueue Entry(const std::string& queue, ServedKind kind = ServedKind::kPeripheral) {
  ServedQueue entry;
  entry.Queue = queue;
  entry.Kind = kind;
  return entry;
}

TEST(ServedQueues, OneEntryPerQueueAndSnapshotsInNameOrder) {
  agent::ServedQueues registry;
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(registry.Claim(Entry("7-main", ServedKind::kBox)));
  EXPECT_TRUE(registry.Claim(Entry("7-0dd4-0200")));
  EXPECT_FALSE(registry.Claim(Entry("7-main"))) << "a queue is served once";
  EXPECT_TRUE(registry.Contains("7-main"));

  auto entries = registry.Snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Queue, "7-0dd4-0200");
  EXPECT_EQ(entries[1].Queue, "7-main");
  EXPECT_EQ(entries[1].Kind, ServedKind::kBox) << "the first claim stays";
  EXPECT_GE(entries[0].Since, before);

  registry.Release("7-main");
  registry.Release("7-no-such-queue");
  EXPECT_FALSE(registry.Contains("7-main"));
  EXPECT_TRUE(registry.Claim(Entry("7-main")));
}

TEST(ServedQueues, AServiceHoldsItsQueueAndAFailedSetUpReleasesIt) {
  logging::CaptureForTest quiet;
  auto conn = rabbitmq::Dial(testing_support::AmqpUrl());
  ASSERT_TRUE(conn.has_value()) << conn.error().text
                                << " (scripts/test-services.sh start starts the broker)";
  testing_support::AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();

  // Serving: a second start on the same queue starts nothing.
  const std::string served = testing_support::UniqueQueueName("served");
  ASSERT_TRUE(agent::startService(*conn, Entry(served), {}));
  EXPECT_FALSE(agent::startService(*conn, Entry(served), {}));
  ASSERT_TRUE(testing_support::WaitFor([&] { return quiet.Contains("Open queue: " + served); }, 15s));
  // The subscription follows the log line on a task of its own.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        auto state = requester.Inspect(served);
        return state && state->consumers == 1u;
      },
      15s));
  auto state = requester.Inspect(served);
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->consumers, 1u);
  EXPECT_TRUE(agent::Served().Contains(served));

  // The set-up fails (the connection was closed): the queue leaves the
  // registry, and a later start may try again.
  ASSERT_TRUE((*conn)->Close());
  const std::string failed = testing_support::UniqueQueueName("failed");
  ASSERT_TRUE(agent::startService(*conn, Entry(failed), {}));
  EXPECT_TRUE(testing_support::WaitFor([&] { return !agent::Served().Contains(failed); }, 15s));
  EXPECT_TRUE(quiet.Contains("Failed to open a channel: " + rabbitmq::ClosedError().text));
  EXPECT_TRUE(agent::Served().Contains(served)) << "a service that got as far as consuming stays";
  requester.DeleteQueue(served);
}

}  // namespace
