// Error texts of the client and the Dial failures that need no broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "rabbitmq/connection.h"

namespace {

using namespace std::chrono_literals;

TEST(ProtocolError, RendersCodeAndQuotedReason) {
  struct Case {
    int code;
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {504, "channel/connection is not open",
       R"(Exception (504) Reason: "channel/connection is not open")"},
      {404, "NOT_FOUND - no queue '42-main' in vhost '/'",
       R"(Exception (404) Reason: "NOT_FOUND - no queue '42-main' in vhost '/'")"},
      {406, "say \"hi\"\\", R"(Exception (406) Reason: "say \"hi\"\\")"},
      {320, "line\nfeed\ttab\x01", R"(Exception (320) Reason: "line\nfeed\ttab\x01")"},
      {0, "", R"(Exception (0) Reason: "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rabbitmq::ProtocolError(c.code, c.reason).text, c.text);
  }
  EXPECT_EQ(rabbitmq::ClosedError().text,
            "Exception (504) Reason: \"channel/connection is not open\"");
}

int ThreadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd); }
  int fd;
  int port;
};

TEST(Dial, RefusedPortFailsAtOnceAndLeavesNoTask) {
  RefusingPort refusing;
  const int threadsBefore = ThreadCount();
  const auto start = std::chrono::steady_clock::now();
  auto conn = rabbitmq::Dial("amqp://guest:s3cret-pw@127.0.0.1:" + std::to_string(refusing.port) +
                             "/");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.has_value());
  EXPECT_LT(took, 5s);
  EXPECT_NE(conn.error().text.find("127.0.0.1:" + std::to_string(refusing.port)),
            std::string::npos)
      << conn.error().text;
  EXPECT_EQ(conn.error().text.find("s3cret-pw"), std::string::npos) << conn.error().text;
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// A host that takes the TCP connection (the kernel's backlog does) but never
// answers the AMQP handshake: the dial gives up 30 s after the connect.
TEST(Dial, SilentPeerFailsAfterTheHandshakeTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = std::chrono::steady_clock::now();
  auto conn = rabbitmq::Dial("amqp://guest:guest@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                             "/");
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_FALSE(conn.has_value());
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 60s);
}

TEST(Dial, SchemeOtherThanAmqpOrAmqpsFailsWithoutConnecting) {
  for (const std::string url : {"http://guest:s3cret-pw@127.0.0.1:1/", "amqpx://h/",
                                "AMQP//guest@127.0.0.1/", ""}) {
    const auto start = std::chrono::steady_clock::now();
    auto conn = rabbitmq::Dial(url);
    ASSERT_FALSE(conn.has_value()) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(conn.error().text, "AMQP scheme must be either 'amqp://' or 'amqps://'");
  }
}

TEST(Dial, MalformedUriIsRefusedWithoutTheSecret) {
  auto conn = rabbitmq::Dial("amqp://guest:s3cret-pw@127.0.0.1:notaport/");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().text.find("s3cret-pw"), std::string::npos) << conn.error().text;
}

}  // namespace
