// The state loop runs a presence test (open a channel, inspect a queue, close
// the channel) for every served queue every 5 seconds, for weeks. Thousands
// of them on one connection leave nothing behind: channel numbers are used
// again, and memory, threads, descriptors and the broker's channel count
// stay where they were. TILLNEX_PRESENCE_CYCLES sets the count (3,000
// unless set).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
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

int Cycles() {
  const char* text = std::getenv("TILLNEX_PRESENCE_CYCLES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3000;
}

// The channels the broker counts on the connection whose client side uses
// the local port; -1 when it was not found.
int BrokerChannels(int localPort) {
  auto listed = common::RunProcess({"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q",
                                    "list_connections", "peer_port", "channels"},
                                   common::ChildOutput::kCapture, 30s);
  if (!listed || listed->exit_status != 0) return -1;
  std::istringstream lines(listed->output);
  std::string port, channels;  // a header line comes first
  while (lines >> port >> channels) {
    if (port == std::to_string(localPort)) return std::stoi(channels);
  }
  return -1;
}

class PresenceTests : public BrokerTest {};

TEST_F(PresenceTests, ThousandsOnOneConnectionLeaveNothingBehind) {
  logging::CaptureForTest log;  // a missing queue logs its failed inspection
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string idle = Queue("flat-idle");
  const std::string missing = Queue("flat-missing");  // never declared
  ASSERT_TRUE(requester_.DeclareQueue(idle, true, true));

  auto presence = [&](const std::string& queue) {
    auto ch = conn->Channel();
    if (!ch) return false;
    const bool served = (*ch)->HasConsumer(queue);
    (void)(*ch)->Close();
    return served;
  };
  // One in a hundred asks about a queue that does not exist: the broker
  // closes that channel with an error, which its supervisor sees.
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) (void)presence(i % 100 == 99 ? missing : idle);
  };

  // Warm up the allocator and the library, then let every supervisor end
  // (one that saw an error waits 5 s before it finds its record closed).
  run(200);
  std::this_thread::sleep_for(6s);
  const auto before = testing_support::SelfFootprint();

  run(Cycles());
  EXPECT_TRUE(WaitFor(
      [&] { return testing_support::SelfFootprint().threads <= before.threads; }, 15s));
  const auto after = testing_support::SelfFootprint();

  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.openFds, before.openFds);
  if (!testing_support::kSanitized) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 1024)
        << "resident memory " << before.rssKiB << " KiB -> " << after.rssKiB << " KiB";
  }
  EXPECT_EQ(BrokerChannels(conn->LocalPort()), 0);
  // The numbers are used again: with no other channel open, the next one is 1.
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value()) << ch.error().text;
  EXPECT_EQ((*ch)->Client()->Id(), 1);
  EXPECT_TRUE((*ch)->Close());
  std::cout << "presence tests: " << Cycles() << ", resident memory " << before.rssKiB << " -> "
            << after.rssKiB << " KiB, threads " << before.threads << " -> " << after.threads
            << ", descriptors " << before.openFds << " -> " << after.openFds << "\n";
}

// A presence test about a missing queue: the broker closes its channel and
// the number is free again at once, so the next channel opened (a service's,
// say) gets it. The presence test's own close, and any late call on its dead
// handle, must leave that new channel alone.
TEST_F(PresenceTests, ADeadChannelsHandleNeverActsOnTheChannelThatGotItsNumber) {
  logging::CaptureForTest log;  // the missing queue's failed inspection
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string missing = Queue("reuse-missing");  // never declared
  const std::string served = Queue("reuse-served");

  auto presence = conn->Channel();
  ASSERT_TRUE(presence.has_value()) << presence.error().text;
  auto dead = (*presence)->Client();
  EXPECT_FALSE((*presence)->HasConsumer(missing));
  ASSERT_TRUE(WaitFor([&] { return dead->IsClosed(); }, 5s));

  auto service = conn->Channel();
  ASSERT_TRUE(service.has_value()) << service.error().text;
  auto live = (*service)->Client();
  ASSERT_EQ(live->Id(), dead->Id()) << "the freed number is given out again";

  // Every operation on the dead handle is the closed error and sends nothing.
  EXPECT_FALSE(dead->QueueDeclare(served, false, true, false, false, false, {}));
  EXPECT_FALSE(dead->Ack(1, false));
  EXPECT_FALSE((*presence)->Close());
  EXPECT_FALSE(live->IsClosed());

  // The new channel works as if nothing had happened.
  auto declared = (*service)->QueueDeclare(served, true, false, false, false, {});
  EXPECT_TRUE(declared.has_value()) << (declared ? "" : declared.error().text);
  EXPECT_TRUE((*service)->Qos(1, 0, false));
  EXPECT_FALSE(live->IsClosed());
  EXPECT_TRUE((*service)->Close());

}

}  // namespace
