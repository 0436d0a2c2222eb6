// Requests wait on a served queue while the broker drops the connection
// twice: every request is answered, none is handled twice but the one in
// hand at each drop, and the re-opened channel has the prefetch limit of 1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "rabbitmq/connection.h"
#include "broker_fixture.h"

namespace {

using namespace std::chrono_literals;
using broker_test::BrokerTest;
using testing_support::WaitFor;

// The prefetch count of every channel of the connection whose client side
// uses the local port and that has a consumer; empty when none was found.
std::vector<int> ConsumingChannelPrefetches(int localPort) {
  auto listed = common::RunProcess({"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q",
                                    "list_channels", "name", "prefetch_count", "consumer_count"},
                                   common::ChildOutput::kCapture, 30s);
  std::vector<int> prefetches;
  if (!listed || listed->exit_status != 0) return prefetches;
  // name: "127.0.0.1:<port> -> 127.0.0.1:5673 (<n>)"
  const std::string mark = ":" + std::to_string(localPort) + " -> ";
  std::istringstream lines(listed->output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mark) == std::string::npos) continue;
    const auto tab1 = line.find('\t');
    const auto tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    if (std::stoi(line.substr(tab2 + 1)) > 0) {
      prefetches.push_back(std::stoi(line.substr(tab1 + 1, tab2 - tab1 - 1)));
    }
  }
  return prefetches;
}

class DeliveryOnce : public BrokerTest {};

TEST_F(DeliveryOnce, ConnectionDroppedTwiceWithRequestsWaiting) {
  logging::CaptureForTest log;  // "Failed to publish" for the requests in hand
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("once");

  // The handler records every call; while the gate is shut, a request that
  // was not delivered before waits in the handler: the request in hand.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool shut = false;
    int inHand = 0;
    std::vector<std::pair<std::string, bool>> calls;  // body, redelivered
  };
  auto shared = std::make_shared<Shared>();
  auto count = [shared] {
    std::lock_guard lock(shared->mu);
    return shared->calls.size();
  };
  auto setGate = [shared](bool shut) {
    std::lock_guard lock(shared->mu);
    shared->shut = shut;
    shared->cv.notify_all();
  };
  auto waitInHand = [shared] {
    std::unique_lock lock(shared->mu);
    return shared->cv.wait_for(lock, 60s, [&] { return shared->inHand > 0; });
  };
  StartServe(conn, queue, [shared](const rabbitmq::Request& r) {
    std::unique_lock lock(shared->mu);
    if (shared->shut && !r.Redelivered) {
      ++shared->inHand;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return !shared->shut; });
      --shared->inHand;
      shared->cv.notify_all();
    }
    shared->calls.emplace_back(std::string(r.Body), r.Redelivered);
    return common::Reply{"done:" + std::string(r.Body), std::nullopt, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  constexpr int kRequests = 10;
  setGate(true);
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(requester_.Publish(queue, id, requester_.replyQueue(), id));
  }

  // With a request in hand and the rest waiting, the broker drops the
  // connection; the request in hand then finishes on the dead channel, and
  // the service consumes again on a new connection.
  // `shutAgain`: the gate is shut again as soon as the request in hand has
  // left the handler, for the next drop.
  auto dropWithRequestInHand = [&](bool shutAgain) {
    ASSERT_TRUE(waitInHand());
    const int port = conn->LocalPort();
    ASSERT_TRUE(testing_support::CloseBrokerConnection(port));
    ASSERT_TRUE(WaitFor([&] { return conn->IsClosed(); }, 20s));
    setGate(false);
    if (shutAgain) {
      std::unique_lock lock(shared->mu);
      ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->inHand == 0; }));
      shared->shut = true;
    }
    ASSERT_TRUE(
        WaitFor([&] { return conn->LocalPort() != 0 && conn->LocalPort() != port; }, 20s));
    ASSERT_TRUE(WaitConsumed(queue, 30s));
  };

  dropWithRequestInHand(true);
  if (HasFatalFailure()) return;
  // The first request never delivered before waits in hand on the new
  // channel; the broker shows the limit of 1 on that channel.
  ASSERT_TRUE(waitInHand());
  const auto prefetches = ConsumingChannelPrefetches(conn->LocalPort());
  EXPECT_EQ(prefetches, std::vector<int>{1});

  dropWithRequestInHand(false);
  if (HasFatalFailure()) return;

  // Every request is answered.
  std::map<std::string, std::string> answered;  // correlation id -> reply
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (static_cast<int>(answered.size()) < kRequests &&
         std::chrono::steady_clock::now() < deadline) {
    if (auto reply = requester_.NextReply(1s)) answered[reply->correlationId] = reply->body;
  }
  EXPECT_EQ(static_cast<int>(answered.size()), kRequests);
  for (const auto& [id, body] : answered) EXPECT_EQ(body, "done:" + id);

  // None handled twice but the one in hand at each of the two drops, which
  // the broker hands out again.
  std::this_thread::sleep_for(2s);  // nothing more comes
  std::map<std::string, std::vector<bool>> handled;
  {
    std::lock_guard lock(shared->mu);
    for (const auto& [id, redelivered] : shared->calls) handled[id].push_back(redelivered);
  }
  EXPECT_EQ(static_cast<int>(handled.size()), kRequests);
  int twice = 0;
  std::size_t total = 0;
  for (const auto& [id, runs] : handled) {
    total += runs.size();
    EXPECT_LE(runs.size(), 2u) << id << " handled " << runs.size() << " times";
    if (runs.size() == 2) {
      ++twice;
      EXPECT_TRUE(runs[1]) << id << " handled again without being redelivered";
    }
  }
  EXPECT_EQ(twice, 2) << "requests handled twice";
  EXPECT_EQ(total, static_cast<std::size_t>(kRequests + 2));
  EXPECT_EQ(count(), total);
}

}  // namespace
