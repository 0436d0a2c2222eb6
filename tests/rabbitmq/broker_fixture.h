// Helpers shared by the broker tests of the rabbitmq module: a dialled
// connection, services started in threads of their own, and queues that are
// deleted again at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rabbitmq/connection.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace broker_test {

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(requester_.ok()) << "no broker for the tests: " << requester_.error();
  }

  void TearDown() override {
    for (const auto& q : queues_) requester_.DeleteQueue(q);
    for (auto& c : connections_) (void)c->Close();
  }

  std::shared_ptr<rabbitmq::Connection> DialOrFail() {
    auto conn = rabbitmq::Dial(testing_support::AmqpUrl());
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
    if (!conn) return nullptr;
    connections_.push_back(*conn);
    return *conn;
  }

  // A fresh queue name, deleted at the end of the test.
  std::string Queue(const std::string& stem) {
    queues_.push_back(testing_support::UniqueQueueName(stem));
    return queues_.back();
  }

  // Runs Serve in a thread of its own (it blocks for ever once serving).
  static void StartServe(std::shared_ptr<rabbitmq::Connection> conn, const std::string& queue,
                         rabbitmq::ActionHandler handler) {
    std::thread([conn, queue, handler] { conn->Serve(queue, handler); }).detach();
  }

  // Waits until the broker counts a consumer on the queue.
  bool WaitConsumed(const std::string& queue, std::chrono::milliseconds timeout) {
    return testing_support::WaitFor(
        [&] {
          auto info = requester_.Inspect(queue);
          return info && info->consumers > 0;
        },
        timeout);
  }

  testing_support::AmqpRequester requester_;
  std::vector<std::string> queues_;
  std::vector<std::shared_ptr<rabbitmq::Connection>> connections_;
};

}  // namespace broker_test
