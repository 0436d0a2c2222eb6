// The box's own queue: its name, its handler, and both served on the real
// broker of the test run.
#include "tillnex/box_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/log.h"
#include "rabbitmq/connection.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

common::Reply BoxAction(const rabbitmq::Request& request) { return tillnex::Action(request.Body); }

TEST(GetQueue, IsTheIdInDecimalThenMain) {
  const struct {
    common::TillnexId id;
    std::string queue;
  } cases[] = {{42, "42-main"}, {0, "0-main"}, {-7, "-7-main"},
               {9223372036854775807LL, "9223372036854775807-main"}};
  for (const auto& c : cases) {
    tillnex::Config config;
    config.TillnexId = c.id;
    EXPECT_EQ(tillnex::GetQueue(config), c.queue);
  }
}

TEST(Action, AnswersExactlyVersionAndLogsTheRequest) {
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"version", std::string("v0.2.0\n")},
      {"Version", "unknown action"},
      {"version ", "unknown action"},
      {"version\n", "unknown action"},
      {"", "unknown action"},
  };
  for (const auto& c : cases) {
    logging::CaptureForTest log;
    common::Reply reply = tillnex::Action(c.request);
    EXPECT_EQ(reply.text, c.reply) << '"' << c.request << '"';
    EXPECT_FALSE(reply.error.has_value());
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u) << '"' << c.request << '"';
    std::string logged = c.request;
    if (logged.ends_with('\n')) logged.pop_back();  // the logger ends every line itself
    EXPECT_EQ(messages[0], logged);
  }
  EXPECT_EQ(std::string(tillnex::kVersion).size(), 7u);
}

// "status" is answered by the agent's document, as JSON, only for that exact
// text and only where the agent hands a provider over.
TEST(Action, StatusAnswersTheProvidersDocumentAsJson) {
  int asked = 0;
  const tillnex::StatusProvider provider = [&asked] {
    ++asked;
    return std::string(R"({"version": "v0.2.0"})");
  };
  const struct {
    std::string request;
    bool withProvider;
    std::string reply;
    std::string contentType;
  } cases[] = {
      {"status", true, R"({"version": "v0.2.0"})", "application/json"},
      {"status", false, "unknown action", ""},
      {"Status", true, "unknown action", ""},
      {"status\n", true, "unknown action", ""},
      {" status", true, "unknown action", ""},
      {"version", true, "v0.2.0\n", ""},
  };
  for (const auto& c : cases) {
    asked = 0;
    common::Reply reply = tillnex::Action(c.request, c.withProvider ? provider : tillnex::StatusProvider{});
    EXPECT_EQ(reply.text, c.reply) << '"' << c.request << '"';
    EXPECT_EQ(reply.contentType, c.contentType) << '"' << c.request << '"';
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(asked, c.reply == R"({"version": "v0.2.0"})" ? 1 : 0) << '"' << c.request << '"';
  }
}

// A request is the requester's text: the log gets one line holding at most its
// first 100 bytes, with control characters escaped, so no request floods the
// log or forges lines of its own.
TEST(Action, LogsAtMostTheHeadOfARequestOnOneLine) {
  const struct {
    std::string request;
    std::string logged;
  } cases[] = {
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'b'), std::string(100, 'b') + " ... (101 bytes)"},
      {std::string(3 << 20, 'c'), std::string(100, 'c') + " ... (3145728 bytes)"},
      {"version\nFailed to connect to message queue: refused\r\nShutting down Tillnex...",
       "version\\nFailed to connect to message queue: refused\\r\\nShutting down Tillnex..."},
      {std::string(99, 'd') + "\n" + "Shutting down Tillnex...",
       std::string(99, 'd') + "\\n ... (124 bytes)"},
  };
  for (const auto& c : cases) {
    logging::CaptureForTest log;
    EXPECT_EQ(tillnex::Action(c.request).text, "unknown action");
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u) << c.request.size() << " bytes";
    EXPECT_EQ(messages[0], c.logged) << c.request.size() << " bytes";
  }
}

class BoxQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(requester_.ok()) << requester_.error();
    auto conn = rabbitmq::Dial(testing_support::AmqpUrl());
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    conn_ = *conn;
    queue_ = testing_support::UniqueQueueName("box") + "-main";
  }
  void TearDown() override {
    requester_.DeleteQueue(queue_);
    if (conn_) (void)conn_->Close();
  }

  testing_support::AmqpRequester requester_;
  std::shared_ptr<rabbitmq::Connection> conn_;
  std::string queue_;
};

TEST_F(BoxQueue, VersionIsAnsweredOverTheBroker) {
  logging::CaptureForTest log;
  std::thread([conn = conn_, q = queue_] { conn->Serve(q, BoxAction); }).detach();
  ASSERT_TRUE(WaitFor([&] { return tillnex::IsConnectedToMessageQueue(*conn_, queue_); }, 10s));

  auto reply = requester_.Request(queue_, "version", "corr-v");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "v0.2.0\n");
  EXPECT_EQ(reply->contentType, "text/plain");
  EXPECT_EQ(reply->correlationId, "corr-v");
  for (const std::string request : {"Version", "version "}) {
    auto other = requester_.Request(queue_, request, "corr-" + request);
    ASSERT_TRUE(other.has_value()) << request;
    EXPECT_EQ(other->body, "unknown action");
  }
  EXPECT_TRUE(log.Contains("version"));
  EXPECT_TRUE(log.Contains("Version"));
  EXPECT_TRUE(log.Contains("Open queue: " + queue_));
}

TEST_F(BoxQueue, PresenceOfMissingIdleAndServedQueue) {
  {
    logging::CaptureForTest log;
    EXPECT_FALSE(tillnex::IsConnectedToMessageQueue(*conn_, queue_));
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to inspect queue '" + queue_ +
                                        "': Exception (404) Reason: \"NOT_FOUND"))
        << messages[0];
  }
  ASSERT_TRUE(requester_.DeclareQueue(queue_, true, true));
  {
    logging::CaptureForTest log;
    EXPECT_FALSE(tillnex::IsConnectedToMessageQueue(*conn_, queue_));
    EXPECT_TRUE(log.Messages().empty());
  }
  std::thread([conn = conn_, q = queue_] { conn->Serve(q, BoxAction); }).detach();
  EXPECT_TRUE(WaitFor([&] { return tillnex::IsConnectedToMessageQueue(*conn_, queue_); }, 10s));
}

TEST_F(BoxQueue, PresenceWithoutAConnectionIsFalseAndSilent) {
  ASSERT_TRUE(conn_->Close());
  logging::CaptureForTest log;
  EXPECT_FALSE(tillnex::IsConnectedToMessageQueue(*conn_, queue_));
  EXPECT_TRUE(log.Messages().empty());
}

// Over the broker: a 30 MB request and a request holding line feeds each
// leave one short line in the log, and the queue goes on answering.
TEST_F(BoxQueue, HugeOrMultiLineRequestsLeaveOneShortLogLineEach) {
  logging::CaptureForTest log;
  std::thread([conn = conn_, q = queue_] { conn->Serve(q, BoxAction); }).detach();
  ASSERT_TRUE(WaitFor([&] { return tillnex::IsConnectedToMessageQueue(*conn_, queue_); }, 10s));

  const std::string forged =
      "version\n2024/05/01 12:00:00 Failed to connect to message queue: refused\n"
      "2024/05/01 12:00:01 Shutting down Tillnex...";
  auto answer = requester_.Request(queue_, forged, "corr-forged");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "unknown action");

  std::string huge;
  huge.reserve(30 << 20);
  for (int line = 0; huge.size() < (30u << 20); ++line) {
    huge += fmt::format("line {:08} of a flood\n", line);
  }
  ASSERT_TRUE(requester_.Publish(queue_, huge, requester_.replyQueue(), "corr-huge"));
  // One request at a time: the answer to "version" comes after the flood was handled.
  auto version = requester_.Request(queue_, "version", "corr-after", 60s);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->body, "v0.2.0\n");

  const auto messages = log.Messages();
  int forgedLines = 0;
  for (const std::string& m : messages) {
    EXPECT_LE(m.size(), 200u) << m.substr(0, 200);
    EXPECT_EQ(m.find(huge.substr(0, 101)), std::string::npos) << m.substr(0, 200);
    EXPECT_FALSE(m.starts_with("Failed to connect") || m.starts_with("2024/05/01"))
        << "a line forged by a request: " << m;
    EXPECT_NE(m, "Shutting down Tillnex...");
    if (m.starts_with("version\\n2024/05/01 12:00:00 Failed")) ++forgedLines;
  }
  EXPECT_EQ(forgedLines, 1) << "the request with line feeds is one escaped line";
  EXPECT_TRUE(log.Contains("version"));
}

}  // namespace
