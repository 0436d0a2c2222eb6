// The API client against a real HTTP server on loopback: what goes on the
// wire for each operation, how request URLs are built, editors and options,
// and the failures that must stop a request before it is sent.
#include "apispec/client.h"

#include <gtest/gtest.h>

#include "apispec/recording_server.h"

namespace apispec {
namespace {

using testing_support::LoopbackSocket;
using testing_support::RecordingServer;

RequestEditorFn setHeader(std::string name, std::string value) {
  return [name, value](Request& request) {
    request.SetHeader(name, value);
    return common::Status{};
  };
}

TEST(ClientWire, PostTillnexesSendsEmptyObjectWithoutAuthorization) {
  RecordingServer server;
  auto client = NewClient(server.Url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PostTillnexes({}));
  auto request = server.Only();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/tillnexes");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("Content-Length"), "2");
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_FALSE(request.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(request.HasHeader("Expect"));
}

TEST(ClientWire, PostTillnexesTokenSendsDeviceIdentifier) {
  RecordingServer server;
  auto client = NewClient(server.Url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PostTillnexesToken(42, {.DeviceIdentifier = "dev-<1>"}));
  auto request = server.Only();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/tillnexes/42");
  EXPECT_EQ(request.body, R"({"deviceIdentifier":"dev-\u003c1\u003e"})");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_FALSE(request.HasHeader("Authorization"));
}

TEST(ClientWire, PostTillnexesPeripheralsCarriesEditorHeadersAndName) {
  RecordingServer server;
  auto client = NewClient(server.Url(), {WithRequestEditorFn(setHeader("Authorization", "Bearer t"))});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PostTillnexesPeripherals(
      7, {.Identifier = "7-0dd4-0200", .Name = "", .Type = "RECEIPT_PRINTER"}));
  ASSERT_TRUE(client->PostTillnexesPeripherals(
      7, {.Identifier = "7-0dd4-0200", .Name = std::nullopt, .Type = "CASH_DRAWER"}));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/tillnexes/7/peripherals");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(requests[0].body, R"({"identifier":"7-0dd4-0200","name":"","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(requests[1].body, R"({"identifier":"7-0dd4-0200","type":"CASH_DRAWER"})");
}

// The answer comes back untouched, whatever its status.
TEST(ClientWire, AnswerIsHandedBackWhateverTheStatus) {
  RecordingServer server;
  server.Answer(503, "<html>down</html>", "text/html");
  auto client = NewClient(server.Url());
  ASSERT_TRUE(client);
  auto response = client->PostTillnexes({});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->StatusCode, 503);
  EXPECT_EQ(response->Body, "<html>down</html>");
  EXPECT_FALSE(response->BodyTruncated);
}

struct UrlCase {
  std::string serverSuffix;  // appended to http://127.0.0.1:PORT
  TillnexId id;
  std::string path;
};

class ClientUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ClientUrl, ResolvesOperationPathAgainstServer) {
  RecordingServer server;
  auto client = NewClient(server.Url(GetParam().serverSuffix));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PostTillnexesToken(GetParam().id, {}));
  auto request = server.Only();
  EXPECT_EQ(request.path, GetParam().path);
  EXPECT_EQ(request.query, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientUrl,
    ::testing::Values(UrlCase{"", 42, "/tillnexes/42"},  //
                      UrlCase{"/", 42, "/tillnexes/42"},
                      UrlCase{"/core", 42, "/core/tillnexes/42"},
                      UrlCase{"/core/", 42, "/core/tillnexes/42"},
                      UrlCase{"/api/v1", 42, "/api/v1/tillnexes/42"},
                      // The "/" appended by NewClient lands in the query, so the
                      // last path segment goes and the query is dropped.
                      UrlCase{"/core?tenant=1", 42, "/tillnexes/42"},
                      UrlCase{"/api/core?tenant=1", 42, "/api/tillnexes/42"},
                      UrlCase{"/core#top", 42, "/tillnexes/42"},
                      UrlCase{"/a/../b/", 42, "/b/tillnexes/42"},
                      UrlCase{"/", 0, "/tillnexes/0"},
                      UrlCase{"/", -7, "/tillnexes/-7"}));

TEST(ClientConstruction, OptionsSeeServerUnchangedThenSlashIsAppended) {
  std::string seen;
  auto client = NewClient("http://h/core", {[&seen](Client& c) {
                            seen = c.Server;
                            return common::Status{};
                          }});
  ASSERT_TRUE(client);
  EXPECT_EQ(seen, "http://h/core");
  EXPECT_EQ(client->Server, "http://h/core/");
  EXPECT_EQ(NewClient("http://h/core/")->Server, "http://h/core/");
  EXPECT_EQ(NewClient("")->Server, "/");
}

TEST(ClientConstruction, FailingOptionEndsConstruction) {
  bool laterRan = false;
  auto client = NewClient("http://h/", {[](Client&) { return common::Status(common::Fail("bad option")); },
                                        [&laterRan](Client&) {
                                          laterRan = true;
                                          return common::Status{};
                                        }});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "bad option");
  EXPECT_FALSE(laterRan);
}

TEST(ClientEditors, RunInOrderClientEditorsFirst) {
  RecordingServer server;
  std::vector<std::string> order;
  auto note = [&order](std::string name) {
    return [&order, name](Request& request) {
      order.push_back(name);
      request.SetHeader("X-Last", name);
      return common::Status{};
    };
  };
  auto client = NewClient(server.Url(), {WithRequestEditorFn(note("a")), WithRequestEditorFn(note("b"))});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->PostTillnexes({}, {note("call")}));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "call"}));
  // SetHeader replaces: one value, the last editor's.
  auto request = server.Only();
  EXPECT_EQ(request.headers.count("X-Last"), 1u);
  EXPECT_EQ(request.Header("X-Last"), "call");
}

TEST(ClientEditors, FirstFailingEditorStopsChainAndNothingIsSent) {
  RecordingServer server;
  bool secondRan = false;
  auto client = NewClient(server.Url(), {WithRequestEditorFn([](Request&) {
                                           return common::Status(common::Fail("editor refused"));
                                         }),
                                         WithRequestEditorFn([&secondRan](Request&) {
                                           secondRan = true;
                                           return common::Status{};
                                         })});
  ASSERT_TRUE(client);
  auto response = client->PostTillnexes({});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "editor refused");
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(server.Requests().empty());
}

// Requests that must fail before anything reaches the network.
TEST(ClientSendFailures, NothingIsSent) {
  RecordingServer server;
  struct Case {
    std::string server;
    RequestEditorFn editor;
    std::string errorPart;
  };
  const Case cases[] = {
      {server.Url(), setHeader("Authorization", "Bearer a\r\nX-Injected: 1"),
       "invalid header field value for \"Authorization\""},
      {server.Url(), setHeader("Authorization", "Bearer a\nb"), "invalid header field value"},
      {"", nullptr, "/tillnexes"},                                  // no scheme
      {"127.0.0.1:" + std::to_string(server.port()), nullptr, ""},  // no scheme either
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", nullptr, "unsupported protocol scheme"},
      {"http://127.0.0.1:port/", nullptr, "invalid port"},
      {"http://127.0.0.1/%zz/", nullptr, "invalid URL escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::vector<ClientOption> options;
    if (c.editor) options.push_back(WithRequestEditorFn(c.editor));
    auto client = NewClient(c.server, options);
    ASSERT_TRUE(client);
    auto response = client->PostTillnexes({});
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().text.find(c.errorPart), std::string::npos) << response.error().text;
    EXPECT_EQ(response.error().text.find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientSendFailures, RefusedConnectionIsTheDoersError) {
  LoopbackSocket closed(/*listening=*/false);
  auto client = NewClient(closed.Url());
  ASSERT_TRUE(client);
  auto response = client->PostTillnexes({});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text.find("POST \"" + closed.Url() + "tillnexes\""), std::string::npos)
      << response.error().text;
}

TEST(ClientSendFailures, PasswordInServerUrlIsNotRepeatedInErrors) {
  LoopbackSocket closed(/*listening=*/false);
  std::string url = closed.Url();
  url.insert(std::string("http://").size(), "user:hunter2@");
  auto client = NewClient(url);
  ASSERT_TRUE(client);
  auto response = client->PostTillnexes({});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text.find("hunter2"), std::string::npos) << response.error().text;
  EXPECT_NE(response.error().text.find("user:xxxxx@"), std::string::npos) << response.error().text;
}

// A doer replaced by an option is the one that sends.
TEST(ClientConstruction, WithHTTPClientReplacesDoer) {
  struct CountingDoer : HttpRequestDoer {
    int calls = 0;
    std::string lastUrl;
    common::Result<Response> Do(const Request& request) override {
      ++calls;
      lastUrl = request.Url;
      return Response{.StatusCode = 299, .Body = "{}"};
    }
  };
  auto doer = std::make_shared<CountingDoer>();
  auto client = NewClient("http://backend.invalid/core", {WithHTTPClient(doer)});
  ASSERT_TRUE(client);
  auto response = client->PostTillnexesPeripherals(3, {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 299);
  EXPECT_EQ(doer->calls, 1);
  EXPECT_EQ(doer->lastUrl, "http://backend.invalid/core/tillnexes/3/peripherals");
}

}  // namespace
}  // namespace apispec
