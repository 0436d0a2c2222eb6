// The enrolment calls against real HTTP peers on loopback: what each sends,
// how it judges the answer, what it logs, and the bounds on its waits.
#include "tillnex/enrolment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "apispec/recording_server.h"
#include "common/log.h"

namespace tillnex {
namespace {

using std::chrono::steady_clock;
using testing_support::LoopbackSocket;
using testing_support::RecordingServer;

// Only the URL, id, identifier and token are set. The token is a marker string, so a request
// carrying it would show up in the recorded headers.
Config configFor(const std::string& url, common::TillnexId id = 12, std::string identifier = "dev-1") {
  Config config;
  config.CoreApiUrl = url;
  config.TillnexId = id;
  config.Identifier = std::move(identifier);
  config.Token = "must-not-be-sent";
  return config;
}

// ------------------------------------------------------------ CanPhoneHome

TEST(CanPhoneHome, AnyStatusCountsAsReachable) {
  // The server's recorded requests accumulate across the four answers, so four requests are
  // expected below.
  RecordingServer server;
  for (int status : {200, 301, 404, 500}) {
    SCOPED_TRACE(status);
    server.Answer(status, "nothing here", "text/plain");
    EXPECT_TRUE(CanPhoneHome(configFor(server.Url("/core?x=1"))));
  }
  // A plain GET of the URL as configured: no "/" appended, no resolution,
  // no token, no body.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/core");
  EXPECT_EQ(requests[0].query, "x=1");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[0].body, "");
}

// The answer counts once its headers are in: a body that never comes is not
// waited for.
TEST(CanPhoneHome, BodyIsNotAwaited) {
  // A raw socket lets the peer announce a million-byte body, send only "partial", and then hold
  // the connection open. peer.join returns only after the client hangs up.
  LoopbackSocket listener(/*listening=*/true);
  std::thread peer([&listener] {
    int connection = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(connection, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial";
    EXPECT_EQ(::write(connection, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char sink[256];
    while (::read(connection, sink, sizeof sink) > 0) {  // until the client hangs up
    }
    ::close(connection);
  });
  auto start = steady_clock::now();
  EXPECT_TRUE(CanPhoneHome(configFor(listener.Url())));
  // A true result cannot come from a timeout, since a timeout gives false. Staying under 4 s shows
  // the call did not wait out the five-second bound for the body.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
  peer.join();
}

// Nothing listens on closed's port, and the last three URLs are empty or lack a scheme. All of
// them give false, and the live server records no request.
TEST(CanPhoneHome, FalseWithoutAnAnswer) {
  LoopbackSocket closed(/*listening=*/false);
  EXPECT_FALSE(CanPhoneHome(configFor(closed.Url())));
  EXPECT_FALSE(CanPhoneHome(configFor("")));
  EXPECT_FALSE(CanPhoneHome(configFor("no scheme at all")));
  RecordingServer server;
  std::string withoutScheme = server.Url().substr(std::string("http://").size());
  EXPECT_FALSE(CanPhoneHome(configFor(withoutScheme)));
  EXPECT_TRUE(server.Requests().empty());
}

// The lower bound of 4.5 s and the upper bound of 15 s bracket a five-second give-up with a margin
// for a slow machine.
TEST(CanPhoneHome, SilentServerGivesFalseAfterFiveSeconds) {
  LoopbackSocket silent(/*listening=*/true);
  auto start = steady_clock::now();
  EXPECT_FALSE(CanPhoneHome(configFor(silent.Url())));
  auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(15));
}

// ---------------------------------------------------------- RegisterTillnex

TEST(RegisterTillnex, PostsEmptyObjectAndReturnsRecord) {
  // The record is filled from the JSON fields activationCode, deviceIdentifier and tillnexId. The
  // request is a POST of "{}" to the configured path plus "/tillnexes".
  RecordingServer server;
  server.Answer(200, R"({"activationCode":"AB-12","deviceIdentifier":"dev-9","tillnexId":77})");
  auto record = RegisterTillnex(configFor(server.Url("/core")));
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->ActivationCode, "AB-12");
  EXPECT_EQ(record->DeviceIdentifier, "dev-9");
  EXPECT_EQ(record->TillnexId, 77);
  auto request = server.Only();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/core/tillnexes");
  EXPECT_EQ(request.body, "{}");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}

// The status code is not judged: a 500 whose body is "{}" parses into empty strings and id 0, and
// nothing is logged.
TEST(RegisterTillnex, EmptyObjectIsAnEmptyRecordWithoutError) {
  RecordingServer server;
  server.Answer(500, "{}");
  logging::CaptureForTest log;
  auto record = RegisterTillnex(configFor(server.Url()));
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->ActivationCode, "");
  EXPECT_EQ(record->DeviceIdentifier, "");
  EXPECT_EQ(record->TillnexId, 0);
  EXPECT_TRUE(log.Messages().empty());
}

// An HTML body fails to parse and a closed port fails to connect. Either way exactly one line is
// logged, and it equals the returned error text.
TEST(RegisterTillnex, FailuresAreLoggedOnceAndReturned) {
  RecordingServer html;
  html.Answer(502, "<html><body>Bad Gateway</body></html>", "text/html");
  LoopbackSocket closed(/*listening=*/false);
  for (const std::string& url : {html.Url(), closed.Url()}) {
    SCOPED_TRACE(url);
    logging::CaptureForTest log;
    auto record = RegisterTillnex(configFor(url));
    ASSERT_FALSE(record);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{record.error().text});
  }
}

// -------------------------------------------------- PollingConnectionString

TEST(PollingConnectionString, SendsIdAndIdentifierAndReturnsConnectionString) {
  RecordingServer server;
  server.Answer(200, R"({"connectionString":"amqp://u:p@broker:5672/","tillnexToken":""})");
  auto connection = PollingConnectionString(configFor(server.Url(), 12, "dev-<&>"));
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(*connection, "amqp://u:p@broker:5672/");
  auto request = server.Only();
  EXPECT_EQ(request.path, "/tillnexes/12");
  EXPECT_EQ(request.body, R"({"deviceIdentifier":"dev-\u003c\u0026\u003e"})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST(PollingConnectionString, FailuresAreReturnedNotLogged) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // exact text, or empty for "some read error"
  };
  // An error body, an empty connectionString and a non-JSON 404 must all fail. Only the first two
  // texts are fixed; the third need only be non-empty.
  const Case cases[] = {
      {400, R"({"error":"authorization_pending"})", "no connection string found, continuing polling"},
      {200, R"({"connectionString":"","tillnexToken":"t"})", "no connection string found, continuing polling"},
      {404, "404 page not found\n", ""},
  };
  RecordingServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server.Answer(c.status, c.body);
    logging::CaptureForTest log;
    auto connection = PollingConnectionString(configFor(server.Url()));
    ASSERT_FALSE(connection);
    if (!c.error.empty()) {
      EXPECT_EQ(connection.error().text, c.error);
    }
    EXPECT_FALSE(connection.error().text.empty());
    EXPECT_TRUE(log.Messages().empty());
  }
}

// A back-end that accepts and never answers cannot hold the state loop for
// longer than the POST bound.
TEST(PollingConnectionString, SilentBackEndIsGivenUpAfterThirtySeconds) {
  // The bounds of 29 to 45 seconds bracket a thirty-second limit on the POST.
  LoopbackSocket silent(/*listening=*/true);
  auto start = steady_clock::now();
  auto connection = PollingConnectionString(configFor(silent.Url()));
  auto waited = steady_clock::now() - start;
  ASSERT_FALSE(connection);
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(45));
}

// ------------------------------------------------------------- TillnexToken

TEST(TillnexToken, ReturnsTokenAsIsEvenEmpty) {
  // The token comes back untrimmed, blanks included. An error answer yields an empty string rather
  // than a failure, and neither call logs.
  RecordingServer server;
  server.Answer(200, R"({"connectionString":"amqp://h/","tillnexId":12,"tillnexToken":" tok "})");
  logging::CaptureForTest log;
  EXPECT_EQ(TillnexToken(configFor(server.Url())), " tok ");
  EXPECT_EQ(server.Only().path, "/tillnexes/12");
  server.Answer(400, R"({"error":"authorization_pending"})");
  EXPECT_EQ(TillnexToken(configFor(server.Url())), "");
  EXPECT_TRUE(log.Messages().empty());  // the token is never logged
}

// The process ends with status 1 after one log line (on standard error,
// where the logger writes by default). Death tests run in a child process.
TEST(TillnexTokenDeathTest, UnreachableBackEndEndsProcessWithStatusOne) {
  // The "threadsafe" death-test style re-executes the test binary for the child rather than
  // forking this process as it stands. The expected output is one line that names the POST and the
  // quoted URL, with any port.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopbackSocket closed(/*listening=*/false);
  EXPECT_EXIT(TillnexToken(configFor(closed.Url())), ::testing::ExitedWithCode(1),
              "POST \"http://127.0.0.1:[0-9]+/tillnexes/12\": .*\n$");
}

// A truncated JSON body also ends the process. The pattern expects a single line with a date and
// time prefix that contains "parse error".
TEST(TillnexTokenDeathTest, UnreadableAnswerEndsProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingServer server;
  server.Answer(200, R"({"tillnexToken":"secret-tok)");
  EXPECT_EXIT(TillnexToken(configFor(server.Url())), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ [^\n]*parse error[^\n]*\n$");
}

}  // namespace
}  // namespace tillnex
