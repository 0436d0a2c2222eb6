// Registration of a peripheral with the back-end, against a real HTTP server
// on loopback: the request on the wire (path, identifier, bearer token, type
// word, name) and how the answer is judged.
#include <gtest/gtest.h>

#include <thread>

#include "apispec/recording_server.h"
#include "peripheral/peripheral.h"
#include "peripheral/registration.h"

namespace peripheral {
namespace {

using testing_support::LoopbackSocket;
using testing_support::RecordingServer;

tillnex::Config configFor(const std::string& url, common::TillnexId id = 12,
                          std::string token = "tok-1") {
  tillnex::Config config;
  config.CoreApiUrl = url;
  config.TillnexId = id;
  config.Token = std::move(token);
  return config;
}

Peripheral drawer() {
  Peripheral p;
  p.TillnexId = 12;
  p.VendorId = "1a2b";
  p.ProductId = "3c4d";
  p.TypeIndicator = kCashDrawer;
  p.Name = "Drawer <1>";
  return p;
}

TEST(RegisterDevice, SendsIdentifierNameTypeAndBearerToken) {
  RecordingServer server;
  server.Answer(200, R"({"tillnexPeripheralId":5,"identifier":"12-1a2b-3c4d","name":"Drawer","status":"AVAILABLE","type":"CASH_DRAWER"})");
  auto record = drawer().RegisterDevice(configFor(server.Url("/core")));
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->TillnexPeripheralId, 5);
  EXPECT_EQ(record->Status, "AVAILABLE");
  auto request = server.Only();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/core/tillnexes/12/peripherals");
  EXPECT_EQ(request.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"identifier":"12-1a2b-3c4d","name":"Drawer \u003c1\u003e","type":"CASH_DRAWER"})");
}

// The identifier takes the record's id and ids as stored; the path takes the
// configuration's id.
TEST(RegisterDevice, IdentifierFromRecordPathFromConfig) {
  RecordingServer server;
  Peripheral p = drawer();
  p.TillnexId = -3;
  p.VendorId = "0DD4";
  p.ProductId = "0200";
  ASSERT_TRUE(p.RegisterDevice(configFor(server.Url(), 40)));
  auto request = server.Only();
  EXPECT_EQ(request.path, "/tillnexes/40/peripherals");
  EXPECT_NE(request.body.find(R"("identifier":"-3-0DD4-0200")"), std::string::npos) << request.body;
}

TEST(RegisterDevice, TypeWordMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"cash_drawer", "CASH_DRAWER"},          {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"},  {"barcode_printer", "BARCODE_PRINTER"},
      {"Cash_Drawer", "unknown_type"},         {"HID", "unknown_type"},
      {"", "unknown_type"},                    {"cash_drawer ", "unknown_type"},
  };
  RecordingServer server;
  for (const auto& [word, type] : cases) {
    Peripheral p = drawer();
    p.TypeIndicator = word;
    p.Name = "";
    ASSERT_TRUE(p.RegisterDevice(configFor(server.Url())));
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body,
              R"({"identifier":"12-1a2b-3c4d","name":"","type":")" + cases[i].second + R"("})")
        << "type word \"" << cases[i].first << "\"";
  }
}

// HTTP servers trim the blank at the end of a header value, so this one is
// checked in the raw request bytes.
TEST(RegisterDevice, EmptyTokenStillSendsBearerWord) {
  LoopbackSocket listener(/*listening=*/true);
  std::string head;
  std::thread peer([&listener, &head] {
    int connection = ::accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(connection, 0);
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    EXPECT_EQ(::write(connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(connection);
  });
  auto record = drawer().RegisterDevice(configFor(listener.Url(), 12, ""));
  peer.join();
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
}

TEST(RegisterDevice, TokenWithLineBreakFailsBeforeSending) {
  RecordingServer server;
  auto record = drawer().RegisterDevice(configFor(server.Url(), 12, "tok\r\nX-Evil: 1"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text.find("tok"), std::string::npos) << record.error().text;
  EXPECT_TRUE(server.Requests().empty());
}

// The answer is judged by its body alone: a 401 with a JSON object is a
// registration, a page that is not JSON or no answer at all is an error.
TEST(RegisterDevice, AnswerJudgedByBodyAlone) {
  RecordingServer server;
  server.Answer(401, R"({"error":"unauthorized"})");
  auto accepted = drawer().RegisterDevice(configFor(server.Url()));
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->Error, "unauthorized");

  server.Answer(502, "<html>Bad Gateway</html>", "text/html");
  EXPECT_FALSE(drawer().RegisterDevice(configFor(server.Url())));

  LoopbackSocket closed(/*listening=*/false);
  EXPECT_FALSE(drawer().RegisterDevice(configFor(closed.Url())));
}

TEST(NewClient, CarriesOneBearerEditorThatReplacesTheHeader) {
  auto client = NewClient("http://backend.invalid/", "abc");
  ASSERT_TRUE(client);
  ASSERT_EQ(client->RequestEditors.size(), 1u);
  apispec::Request request;
  request.SetHeader("AUTHORIZATION", "Basic old");
  ASSERT_TRUE(client->RequestEditors[0](request));
  EXPECT_EQ(request.Header.size(), 1u);
  EXPECT_EQ(request.GetHeader("Authorization"), "Bearer abc");
}

}  // namespace
}  // namespace peripheral
