// Serve and HasConsumer against the real broker of the test run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "rabbitmq/connection.h"
#include "broker_fixture.h"

namespace {

using namespace std::chrono_literals;
using broker_test::BrokerTest;
using testing_support::WaitFor;

class Serve : public BrokerTest {};

// Echo handler that counts its calls.
rabbitmq::ActionHandler Echo(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](const rabbitmq::Request& request) {
    ++*calls;
    return common::Reply{"echo:" + std::string(request.Body), std::nullopt, {}};
  };
}

TEST_F(Serve, AnswersWithTextPlainAndTheCorrelationIdThenAcks) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-basic");
  auto calls = std::make_shared<std::atomic<int>>(0);
  StartServe(conn, queue, Echo(calls));
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("Open queue: " + queue); }, 5s));

  // Bytes unchanged, including a NUL and non-UTF-8.
  const std::string body = std::string("a\0b\xff", 4);
  auto reply = requester_.Request(queue, body, "corr-1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "echo:" + body);
  EXPECT_EQ(reply->contentType, "text/plain");
  EXPECT_EQ(reply->correlationId, "corr-1");

  // The request was acknowledged: nothing is left on the queue.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto info = requester_.Inspect(queue);
        return info && info->messages == 0;
      },
      5s));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(Serve, RequestWithoutReplyToIsAckedAndTheNextOneServed) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-noreply");
  auto calls = std::make_shared<std::atomic<int>>(0);
  StartServe(conn, queue, Echo(calls));
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  ASSERT_TRUE(requester_.Publish(queue, "lost", "", "c-lost"));
  auto reply = requester_.Request(queue, "second", "c-2");
  ASSERT_TRUE(reply.has_value()) << "the request after one without reply-to was not served";
  EXPECT_EQ(reply->body, "echo:second");
  EXPECT_EQ(calls->load(), 2);
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("Failed"), std::string::npos) << m;
  }
}

TEST_F(Serve, RequestWithoutCorrelationIdGetsReplyWithoutOne) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-nocorr");
  StartServe(conn, queue, Echo(std::make_shared<std::atomic<int>>(0)));
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  ASSERT_TRUE(requester_.Publish(queue, "x", requester_.replyQueue(), ""));
  auto reply = requester_.NextReply(10s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "echo:x");
  EXPECT_FALSE(reply->hasCorrelationId && !reply->correlationId.empty());
}

TEST_F(Serve, HandlerErrorIsDiscardedAndItsTextSent) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-err");
  StartServe(conn, queue, [](const rabbitmq::Request&) {
    return common::Reply{"ERROR", common::Error{"printer on fire"}, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  auto reply = requester_.Request(queue, "print", "c-err");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "ERROR");
  for (const auto& m : log.Messages()) {
    EXPECT_EQ(m.find("printer on fire"), std::string::npos) << m;
  }
}

TEST_F(Serve, WithoutHandlerAnswersUnknownRequest) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-nohandler");
  StartServe(conn, queue, rabbitmq::ActionHandler{});
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  auto reply = requester_.Request(queue, "version", "c-nh");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "unknown request");
}

TEST_F(Serve, DeclaresADurableClassicQueue) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-decl");
  StartServe(conn, queue, rabbitmq::ActionHandler{});
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  // A redeclaration with other properties is refused (406); the same ones pass.
  EXPECT_TRUE(requester_.DeclareQueue(queue, /*durable=*/true, /*classic=*/true));
  EXPECT_FALSE(requester_.DeclareQueue(queue, /*durable=*/false, /*classic=*/true));
}

TEST_F(Serve, SecondServeIsRefusedWhileTheFirstKeepsServing) {
  logging::CaptureForTest log;
  auto first = DialOrFail();
  auto second = DialOrFail();
  ASSERT_TRUE(first && second);
  const std::string queue = Queue("serve-twice");
  auto firstCalls = std::make_shared<std::atomic<int>>(0);
  auto secondCalls = std::make_shared<std::atomic<int>>(0);
  StartServe(first, queue, Echo(firstCalls));
  ASSERT_TRUE(WaitConsumed(queue, 10s));
  StartServe(second, queue, Echo(secondCalls));
  // Both services log their "Open queue" line.
  ASSERT_TRUE(WaitFor(
      [&] {
        int n = 0;
        for (const auto& m : log.Messages()) n += m == "Open queue: " + queue;
        return n == 2;
      },
      10s));
  // Let the refused subscription retry at least once.
  std::this_thread::sleep_for(6s);
  auto info = requester_.Inspect(queue);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->consumers, 1u);
  for (int i = 0; i < 3; ++i) {
    auto reply = requester_.Request(queue, "r" + std::to_string(i), "c" + std::to_string(i));
    ASSERT_TRUE(reply.has_value());
  }
  EXPECT_EQ(firstCalls->load(), 3);
  EXPECT_EQ(secondCalls->load(), 0);
}

TEST_F(Serve, RefusedDeclarationIsLoggedAndServeReturns) {
  logging::CaptureForTest log;
  const std::string queue = Queue("serve-nondurable");
  ASSERT_TRUE(requester_.DeclareQueue(queue, /*durable=*/false, /*classic=*/false));
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  conn->Serve(queue, rabbitmq::ActionHandler{});  // returns: set-up failed
  const auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to declare a queue: Exception (406) Reason: "
                                      "\"PRECONDITION_FAILED"))
      << messages[0];
  // The connection itself is unharmed.
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  EXPECT_TRUE((*ch)->Close());
}

TEST_F(Serve, WithoutAChannelLogsAndReturns) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Close());
  conn->Serve(Queue("serve-closed"), rabbitmq::ActionHandler{});
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Failed to open a channel: Exception (504) Reason: "
                                     "\"channel/connection is not open\""});
}

class HasConsumer : public BrokerTest {};

TEST_F(HasConsumer, MissingIdleAndServedQueues) {
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string missing = Queue("presence-missing");
  {
    logging::CaptureForTest log;
    auto ch = conn->Channel();
    ASSERT_TRUE(ch.has_value());
    EXPECT_FALSE((*ch)->HasConsumer(missing));
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to inspect queue '" + missing +
                                        "': Exception (404) Reason: \"NOT_FOUND"))
        << messages[0];
    // The broker closed the client channel; closing the record still works once.
    (void)(*ch)->Close();
    EXPECT_TRUE((*ch)->IsClosed());
  }
  const std::string idle = Queue("presence-idle");
  ASSERT_TRUE(requester_.DeclareQueue(idle, true, true));
  {
    logging::CaptureForTest log;
    auto ch = conn->Channel();
    ASSERT_TRUE(ch.has_value());
    EXPECT_FALSE((*ch)->HasConsumer(idle));
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE((*ch)->Close());
  }
  const std::string served = Queue("presence-served");
  auto other = DialOrFail();  // a consumer on another connection counts too
  ASSERT_TRUE(other);
  StartServe(other, served, rabbitmq::ActionHandler{});
  ASSERT_TRUE(WaitConsumed(served, 10s));
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.has_value());
  EXPECT_TRUE((*ch)->HasConsumer(served));
  EXPECT_TRUE((*ch)->Close());
}

TEST(RequestQueueName, BoxAndPeripheralFormsOnly) {
  struct Case {
    std::string name;
    bool request;
  };
  const Case cases[] = {
      {"42-main", true},
      {"0-main", true},
      {"-7-main", true},  // box ids are signed
      {"9223372036854775807-main", true},
      {"42-0dd4-0200", true},
      {"42-0DD4-02A0", true},
      {"-42-0dd4-0200", true},
      {"", false},
      {"main", false},
      {"-main", false},
      {"--1-main", false},
      {"42-Main", false},
      {"42-main-x", false},
      {"4x2-main", false},
      {"42-0dd4-020", false},
      {"42-0dd4-02000", false},
      {"42-0dg4-0200", false},
      {"42-0dd4_0200", false},
      {"amq.gen-JzTY20BRgKO-HjmUJj0wLg", false},
      {"replies-42-main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rabbitmq::IsRequestQueueName(c.name), c.request) << c.name;
  }
}

TEST_F(Serve, RequestWhoseReplyToIsARequestQueueIsAckedLoggedAndNotAnswered) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-relay");
  auto calls = std::make_shared<std::atomic<int>>(0);
  StartServe(conn, queue, Echo(calls));
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  // Queues named like other boxes' and peripherals' request queues, which
  // must receive nothing from this service.
  const std::string id = std::to_string(900000000000LL + getpid());
  const std::vector<std::string> targets = {id + "-main", "-" + id + "-main", id + "-0dd4-0200",
                                            id + "-0DD4-02A0"};
  for (const auto& target : targets) {
    queues_.push_back(target);
    ASSERT_TRUE(requester_.DeclareQueue(target, true, true));
    ASSERT_TRUE(requester_.Publish(queue, "status", target, "c-" + target));
  }
  // Served in order: once this is answered, the ones before it are done.
  auto reply = requester_.Request(queue, "after", "c-after");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "echo:after");
  EXPECT_EQ(calls->load(), 1);

  for (const auto& target : targets) {
    auto info = requester_.Inspect(target);
    ASSERT_TRUE(info.has_value()) << target;
    EXPECT_EQ(info->messages, 0u) << "a reply was published into " << target;
    const std::string line =
        "Refused a request on " + queue + ": its reply-to " + target + " is a request queue";
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_EQ(log.Messages().size(), 1 + targets.size());  // "Open queue" and one line each
  // Acknowledged: nothing waits on the served queue.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto info = requester_.Inspect(queue);
        return info && info->messages == 0;
      },
      5s));
}

TEST_F(Serve, RequestOverTheLimitReachesTheHandlerUnreadAndIsLoggedWithItsSize) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-large");
  struct Seen {
    bool tooLarge;
    std::size_t bodyBytes;
    uint64_t bodySize;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  auto mu = std::make_shared<std::mutex>();
  StartServe(conn, queue, [seen, mu](const rabbitmq::Request& r) {
    std::lock_guard lock(*mu);
    seen->push_back({r.TooLarge, r.Body.size(), r.BodySize});
    return common::Reply{r.TooLarge ? "ERROR" : "OK", std::nullopt, {}};
  });
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  const std::size_t limit = rabbitmq::kMaxBodySize;
  ASSERT_EQ(limit, 1024u * 1024u);
  auto atLimit = requester_.Request(queue, std::string(limit, 'a'), "c-limit");
  auto over = requester_.Request(queue, std::string(limit + 1, 'b'), "c-over");
  ASSERT_TRUE(atLimit && over);
  EXPECT_EQ(atLimit->body, "OK");
  EXPECT_EQ(over->body, "ERROR");
  {
    std::lock_guard lock(*mu);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_FALSE((*seen)[0].tooLarge);
    EXPECT_EQ((*seen)[0].bodyBytes, limit);
    EXPECT_TRUE((*seen)[1].tooLarge);
    EXPECT_EQ((*seen)[1].bodyBytes, 0u);
    EXPECT_EQ((*seen)[1].bodySize, limit + 1);
  }
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"Open queue: " + queue,
                                      "Refused a request of 1048577 bytes on " + queue +
                                          ": the limit is 1048576 bytes"}));
  EXPECT_TRUE(WaitFor(
      [&] {
        auto info = requester_.Inspect(queue);
        return info && info->messages == 0;
      },
      5s));
}

TEST_F(Serve, QueueDeletedOnTheBrokerIsDeclaredAndServedAgainByTheSameService) {
  logging::CaptureForTest log;
  auto conn = DialOrFail();
  ASSERT_TRUE(conn);
  const std::string queue = Queue("serve-deleted");
  auto calls = std::make_shared<std::atomic<int>>(0);
  StartServe(conn, queue, Echo(calls));
  ASSERT_TRUE(WaitConsumed(queue, 10s));

  requester_.DeleteQueue(queue);
  // The broker cancels the consumer; 5 s later the service declares the
  // queue again and consumes it.
  ASSERT_TRUE(WaitConsumed(queue, 20s));
  auto reply = requester_.Request(queue, "back", "c-back");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "echo:back");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Open queue: " + queue});
}

}  // namespace
