// A broker that keeps the connection and its heartbeat alive but never
// answers queue.declare: the presence test and Serve give up within the
// bound of a broker call, and the connection is dialled again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "rabbitmq/client.h"
#include "rabbitmq/connection.h"
#include "support/fake_amqp_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeAmqpPeer;
using testing_support::WaitFor;

// Generous: the 30 s bound of a broker call plus scheduling on a loaded
// machine. A call that is not bounded at all never comes back.
constexpr auto kGiveUp = 55s;

// Runs fn in a thread of its own; the future is ready once it returned. A
// thread that never returns is left behind, so fn shares what it uses.
std::future<void> InThread(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return finished;
}

TEST(SilentBroker, PresenceTestAndServeReturnWithinTheBoundAndTheConnectionIsDialledAgain) {
  logging::CaptureForTest log;
  auto presencePeer = std::make_shared<FakeAmqpPeer>(FakeAmqpPeer::Script{.silentOnQueueDeclare = true});
  auto servePeer = std::make_shared<FakeAmqpPeer>(FakeAmqpPeer::Script{.silentOnQueueDeclare = true});
  auto forPresence = rabbitmq::Dial(presencePeer->Url());
  auto forServe = rabbitmq::Dial(servePeer->Url());
  ASSERT_TRUE(forPresence && forServe);
  auto presenceConn = *forPresence;
  auto serveConn = *forServe;

  // Both at once: the presence test of the state loop, and a service.
  auto answer = std::make_shared<bool>(true);
  auto presence = InThread([presenceConn, answer] {
    auto ch = presenceConn->Channel();
    if (!ch) return;
    *answer = (*ch)->HasConsumer("42-main");
    (void)(*ch)->Close();
  });
  auto serve = InThread([serveConn] { serveConn->Serve("42-main", {}); });
  const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
  const bool presenceReturned = presence.wait_until(deadline) == std::future_status::ready;
  const bool served = serve.wait_until(deadline) == std::future_status::ready;

  ASSERT_TRUE(presenceReturned) << "the presence test still waits for its answer";
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(served) << "Serve still waits for the declaration";
  const std::string noAnswer = "no answer from the broker within 30 seconds";
  EXPECT_TRUE(log.Contains("Failed to inspect queue '42-main': " + noAnswer));
  EXPECT_TRUE(log.Contains("Failed to declare a queue: " + noAnswer));

  // Each connection counts as broken and is dialled again.
  EXPECT_TRUE(WaitFor([&] { return presencePeer->Connections() >= 2 && !presenceConn->IsClosed(); },
                      20s));
  EXPECT_TRUE(
      WaitFor([&] { return servePeer->Connections() >= 2 && !serveConn->IsClosed(); }, 20s));
  EXPECT_EQ(presencePeer->QueueDeclares(), 1);
  EXPECT_EQ(servePeer->QueueDeclares(), 1);
  (void)presenceConn->Close();
  (void)serveConn->Close();
}

}  // namespace
