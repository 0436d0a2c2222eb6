// The connection and its channels heal whatever moment the broker picks to
// close them: a fake broker closes right after connection.open-ok (on the
// first dial and on a re-dial) and right after channel.open-ok (the channel,
// or the whole connection; on the first open and on a re-open). Each case
// runs TILLNEX_FAULT_TRIALS trials (20 unless set) side by side, every trial
// with a connection of its own; every one must heal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "support/fake_amqp_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeAmqpPeer;
using testing_support::WaitFor;
using AfterChannelOpen = FakeAmqpPeer::AfterChannelOpen;

int Trials() {
  const char* text = std::getenv("TILLNEX_FAULT_TRIALS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 20;
}

// Runs the trials side by side; the failures, each with its trial's number.
std::vector<std::string> RunTrials(int n, const std::function<std::optional<std::string>(int)>& trial) {
  std::vector<std::optional<std::string>> results(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = trial(i); });
  for (auto& t : threads) t.join();
  std::vector<std::string> failures;
  for (int i = 0; i < n; ++i) {
    if (results[i]) failures.push_back("trial " + std::to_string(i) + ": " + *results[i]);
  }
  return failures;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The connection has a live client connection on the peer's `connections`-th
// dial or later, and a channel opens on it.
std::optional<std::string> Healed(rabbitmq::Connection& conn, const FakeAmqpPeer& peer,
                                  int connections, std::chrono::seconds within) {
  if (!WaitFor([&] { return peer.Connections() >= connections && !conn.IsClosed(); }, within)) {
    return "not dialled again: " + std::to_string(peer.Connections()) + " dial(s), " +
           (conn.IsClosed() ? "closed" : "open");
  }
  auto ch = conn.Channel();
  if (!ch) return "no channel on the healed connection: " + ch.error().text;
  (void)(*ch)->Close();
  return std::nullopt;
}

// The record holds a live client channel again (not the one it started with)
// that answers a declaration.
std::optional<std::string> ChannelHealed(rabbitmq::Channel& ch,
                                         const std::shared_ptr<rabbitmq::ClientChannel>& first,
                                         std::chrono::seconds within) {
  if (!WaitFor(
          [&] {
            auto client = ch.Client();
            return client != first && !client->IsClosed();
          },
          within)) {
    return std::string("channel not re-opened; record ") + (ch.IsClosed() ? "closed" : "open");
  }
  auto declared = ch.QueueDeclare("healed", true, false, false, false, {});
  if (!declared) return "declaration on the re-opened channel: " + declared.error().text;
  return std::nullopt;
}

TEST(Healing, ConnectionClosedRightAfterOpenOkOnTheFirstDialAndOnARedial) {
  // Dial 0 and dial 2 are dropped right after connection.open-ok; the test
  // itself drops dial 1 once it is up.
  const auto failures = RunTrials(Trials(), [](int) -> std::optional<std::string> {
    FakeAmqpPeer peer({.dropAfterConnectionOpenOk = [](int n) { return n == 0 || n == 2; }});
    auto dialled = rabbitmq::Dial(peer.Url());
    if (!dialled) return "first dial failed: " + dialled.error().text;
    auto conn = *dialled;
    std::optional<std::string> failure = Healed(*conn, peer, 2, 20s);
    if (!failure) {
      peer.DropConnections();
      failure = Healed(*conn, peer, 4, 30s);
      if (failure) failure = "after the re-dial: " + *failure;
    }
    (void)conn->Close();
    return failure;
  });
  EXPECT_TRUE(failures.empty()) << Join(failures);
}

TEST(Healing, ChannelClosedRightAfterOpenOkOnTheFirstOpenAndOnAReopen) {
  // The fake broker answers a chosen channel.open with open-ok and, in the
  // same write, a channel.close: the first open of every connection, or the
  // re-open that follows a channel closed for a missing queue (404).
  logging::CaptureForTest log;  // the failed inspection of the missing queue
  FakeAmqpPeer onFirstOpen({.afterChannelOpenOk = [](int, int open) {
    return open == 0 ? AfterChannelOpen::kCloseChannel : AfterChannelOpen::kNothing;
  }});
  FakeAmqpPeer onReopen({.afterChannelOpenOk = [](int, int open) {
    return open == 1 ? AfterChannelOpen::kCloseChannel : AfterChannelOpen::kNothing;
  }});
  const int n = Trials();
  const auto failures = RunTrials(2 * n, [&](int i) -> std::optional<std::string> {
    const bool reopen = i >= n;
    auto conn = rabbitmq::Dial((reopen ? onReopen : onFirstOpen).Url());
    if (!conn) return "dial failed: " + conn.error().text;
    std::optional<std::string> failure;
    if (auto ch = (*conn)->Channel(); !ch) {
      failure = "first open failed: " + ch.error().text;
    } else {
      if (reopen && (*ch)->HasConsumer("missing-queue")) failure = "a missing queue was found";
      if (!failure) failure = ChannelHealed(**ch, (*ch)->Client(), 25s);
      if (failure) failure = (reopen ? "on a re-open: " : "on the first open: ") + *failure;
      (void)(*ch)->Close();
    }
    (void)(*conn)->Close();
    return failure;
  });
  EXPECT_TRUE(failures.empty()) << Join(failures);
}

TEST(Healing, ConnectionClosedRightAfterChannelOpenOk) {
  // The first connection ends right after its first channel.open-ok: the
  // connection is dialled again and the channel opened again on it.
  const auto failures = RunTrials(Trials(), [](int) -> std::optional<std::string> {
    FakeAmqpPeer peer({.afterChannelOpenOk = [](int conn, int open) {
      return conn == 0 && open == 0 ? AfterChannelOpen::kDropConnection
                                    : AfterChannelOpen::kNothing;
    }});
    auto conn = rabbitmq::Dial(peer.Url());
    if (!conn) return "dial failed: " + conn.error().text;
    std::optional<std::string> failure;
    if (auto ch = (*conn)->Channel(); !ch) {
      failure = "first open failed: " + ch.error().text;
    } else {
      failure = ChannelHealed(**ch, (*ch)->Client(), 30s);
      (void)(*ch)->Close();
    }
    (void)(*conn)->Close();
    return failure;
  });
  EXPECT_TRUE(failures.empty()) << Join(failures);
}

// Many connections to one broker dropped at the same moment (a broker
// restart seen by a fleet of boxes) are dialled again spread over the retry
// period, each within its 5 seconds, not all on the same tick.
TEST(Healing, ConnectionsLostTogetherAreDialledAgainSpreadOverThePeriod) {
  constexpr int kConnections = 20;
  FakeAmqpPeer peer({});
  std::vector<std::shared_ptr<rabbitmq::Connection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto conn = rabbitmq::Dial(peer.Url());
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    conns.push_back(*conn);
  }
  ASSERT_EQ(peer.Connections(), kConnections);

  const auto dropped = std::chrono::steady_clock::now();
  peer.DropConnections();
  // The moment of every re-dial, as the peer counts its accepted connections.
  std::vector<double> redials;
  while (static_cast<int>(redials.size()) < kConnections &&
         std::chrono::steady_clock::now() - dropped < 15s) {
    const int accepted = peer.Connections() - kConnections;
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    while (static_cast<int>(redials.size()) < accepted) redials.push_back(at);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& conn : conns) (void)conn->Close();

  ASSERT_EQ(static_cast<int>(redials.size()), kConnections) << "not every connection was dialled again";
  // Within the period (with room for a loaded machine)...
  EXPECT_LT(redials.back(), 7.0);
  // ...and spread over it: twenty draws over 4.9 s all landing within one
  // second of each other has a chance below one in 10^12.
  EXPECT_GT(redials.back() - redials.front(), 1.0)
      << "first re-dial after " << redials.front() << " s, last after " << redials.back() << " s";
}

}  // namespace
