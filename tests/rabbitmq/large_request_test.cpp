// A 100 MB request on a served queue: its body is read and dropped frame by
// frame, never assembled, so the serving process's peak resident memory
// stays where it was. (Only in builds without a sanitizer, whose memory
// figures mean nothing.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "common/log.h"
#include "rabbitmq/connection.h"
#include "broker_fixture.h"

namespace {

using namespace std::chrono_literals;
using broker_test::BrokerTest;
using testing_support::WaitFor;

class LargeRequest : public BrokerTest {};

TEST_F(LargeRequest, HundredMegabytesLeavePeakMemoryFlat) {
  if (testing_support::kSanitized) GTEST_SKIP() << "memory figures mean nothing here";
  logging::CaptureForTest log;
  const std::string queue = Queue("large");
  ASSERT_TRUE(requester_.DeclareQueue(queue, true, true));
  constexpr std::size_t kSize = 100'000'000;
  {
    // Waits on the queue before the service starts; the body's memory is
    // given back before the figures are taken.
    const std::string body(kSize, 'x');
    ASSERT_TRUE(requester_.Publish(queue, body, requester_.replyQueue(), "c-large"));
  }
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  testing_support::ResetPeakRss();
  const auto before = testing_support::SelfFootprint();

  auto seenSize = std::make_shared<std::atomic<uint64_t>>(0);
  auto tooLarge = std::make_shared<std::atomic<bool>>(false);
  StartServe(conn, queue, [seenSize, tooLarge](const rabbitmq::Request& r) {
    *tooLarge = r.TooLarge && r.Body.empty();
    *seenSize = r.BodySize;
    return common::Reply{"ERROR", std::nullopt, {}};
  });
  ASSERT_TRUE(WaitFor([&] { return seenSize->load() != 0; }, 60s));
  auto reply = requester_.NextReply(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ERROR");
  const auto after = testing_support::SelfFootprint();

  EXPECT_TRUE(tooLarge->load());
  EXPECT_EQ(seenSize->load(), kSize);
  EXPECT_LT(after.hwmKiB - before.rssKiB, 4 * 1024)
      << "peak resident memory " << before.rssKiB << " KiB -> " << after.hwmKiB << " KiB";
  EXPECT_TRUE(log.Contains("Refused a request of 100000000 bytes on " + queue +
                           ": the limit is 1048576 bytes"));
  std::cout << "100 MB request: resident memory " << before.rssKiB << " KiB before, peak "
            << after.hwmKiB << " KiB while serving it, " << after.rssKiB << " KiB after\n";
}

}  // namespace
