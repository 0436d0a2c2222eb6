// Requests wait on a served queue while the broker drops the connection
// twice: every request is answered, none is handled twice but the one in
// hand at each drop, and the re-opened channel has the prefetch limit of 1.
#include <gtest/gtest.h>

#include <chrono>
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

  struct Call {
    std::string id;
    bool redelivered;
  };
  auto mu = std::make_shared<std::mutex>();
  auto calls = std::make_shared<std::vector<Call>>();
  auto count = [=] {
    std::lock_guard lock(*mu);
    return calls->size();
  };
  StartServe(conn, queue, [mu, calls](const rabbitmq::Request& r) {
    std::this_thread::sleep_for(700ms);  // a print job
    std::lock_guard lock(*mu);
    calls->push_back({std::string(r.Body), r.Redelivered});
    return common::Reply{"done:" + std::string(r.Body), std::nullopt, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(requester_.Publish(queue, id, requester_.replyQueue(), id));
  }

  // Drops the connection while a request is in hand and waits until the
  // service consumes again on a new connection.
  auto dropAndHeal = [&](std::size_t handledBefore) {
    ASSERT_TRUE(WaitFor([&] { return count() >= handledBefore; }, 30s));
    std::this_thread::sleep_for(300ms);  // the next one is in hand
    const int port = conn->LocalPort();
    ASSERT_TRUE(testing_support::CloseBrokerConnection(port));
    ASSERT_TRUE(
        WaitFor([&] { return conn->LocalPort() != 0 && conn->LocalPort() != port; }, 20s));
    ASSERT_TRUE(WaitConsumed(queue, 30s));
  };

  dropAndHeal(2);
  if (HasFatalFailure()) return;
  // The re-opened channel has its limit before the broker hands anything out.
  const std::size_t afterFirst = count();
  ASSERT_TRUE(WaitFor([&] { return count() > afterFirst; }, 30s));
  const auto prefetches = ConsumingChannelPrefetches(conn->LocalPort());
  EXPECT_EQ(prefetches, std::vector<int>{1});

  dropAndHeal(count() + 1);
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
    std::lock_guard lock(*mu);
    for (const auto& c : *calls) handled[c.id].push_back(c.redelivered);
  }
  EXPECT_EQ(static_cast<int>(handled.size()), kRequests);
  int twice = 0;
  for (const auto& [id, runs] : handled) {
    EXPECT_LE(runs.size(), 2u) << id << " handled " << runs.size() << " times";
    if (runs.size() == 2) {
      ++twice;
      EXPECT_TRUE(runs[1]) << id << " handled again without being redelivered";
    }
  }
  EXPECT_LE(twice, 2) << "requests handled twice: " << twice;
  std::size_t total = 0;
  for (const auto& [id, runs] : handled) total += runs.size();
  EXPECT_LE(total, static_cast<std::size_t>(kRequests + 2));
}

}  // namespace
