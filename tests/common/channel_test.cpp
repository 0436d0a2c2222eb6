/*
 * Checks common::Channel from several threads. An unbuffered Send blocks until a Receive takes the
 * value. Close wakes a blocked receiver with nullopt and makes later sends fail. A buffered
 * channel keeps order, and ReceiveFor gives up when empty.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  common::Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(7);
    sent = true;
  });
  // If Send did not block, 50 ms would let the sender set the flag first, so a false value here
  // shows it is still waiting.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load()) << "Send returned before anyone received";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseWakesWaitersAndRefusesSends) {
  common::Channel<int> ch;
  // This receive blocks on the empty channel; only the Close below can end it, with nullopt.
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  receiver.join();
  EXPECT_FALSE(ch.Send(1));
}

TEST(Channel, BufferedKeepsOrderAndTimesOut) {
  common::Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  // Both buffered values were taken, so this waits about 10 ms and returns nullopt instead of
  // blocking.
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(Channel, ManySendersEachDeliverOnce) {
  common::Channel<int> ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&ch, i] { ch.Send(i); });
  int sum = 0;
  // Each Receive takes one value from one of the eight senders, so any wrong value changes the
  // total of 28.
  for (int i = 0; i < 8; ++i) sum += *ch.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7);
}

}  // namespace
