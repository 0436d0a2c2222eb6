// A back-end or broker address without TLS outside loopback is said once in
// the log, the first time the agent uses it, and is used all the same.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/agent_state.h"
#include "agent/enrolment_sequence.h"
#include "common/log.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

// A TCP port on which nothing listens: bound, then closed again.
int DeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void SetAddresses(const std::string& backEnd, const std::string& broker) {
  agent::SharedState& s = agent::State();
  common::MutexLock lock(s.mu);
  s.config.CoreApiUrl = backEnd;
  s.config.ConnectionString = broker;
}

std::vector<std::string> WithoutTlsLines(const logging::CaptureForTest& log) {
  std::vector<std::string> lines;
  for (const std::string& m : log.Messages()) {
    if (m.find("without TLS") != std::string::npos) lines.push_back(m);
  }
  return lines;
}

// 0.0.0.0 reaches this host but is no loopback name or address: the text is
// what counts, and the refused connection keeps each case quick.
TEST(WithoutTls, BackEndAddressIsNamedOnceWhenFirstUsed) {
  const std::string port = std::to_string(DeadPort());
  const struct {
    std::string url;
    std::string line;  // empty: nothing said
  } cases[] = {
      {"http://user:hush-41@0.0.0.0:" + port + "/api/",
       "Back-end http://user:****@0.0.0.0:" + port +
           "/api/ is used without TLS: the device identifier, the token and the broker password "
           "travel in clear"},
      {"https://0.0.0.0:" + port + "/api/", ""},
      {"http://127.0.0.1:" + port + "/api/", ""},
      {"http://localhost:" + port + "/api/", ""},
  };
  for (const auto& c : cases) {
    logging::CaptureForTest log;
    SetAddresses(c.url, "");
    for (int check = 0; check < 3; ++check) EXPECT_FALSE(agent::isOnline()) << c.url;
    auto lines = WithoutTlsLines(log);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.url << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.url;
      EXPECT_EQ(lines[0], c.line);
    }
    for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("hush-41"), std::string::npos) << m;
    EXPECT_TRUE(log.Contains("No internet connection")) << c.url << ": the address was not tried";
  }
}

TEST(WithoutTls, BrokerAddressIsNamedOnceAndStillDialled) {
  const std::string port = std::to_string(DeadPort());
  const struct {
    std::string url;
    std::string line;  // empty: nothing said
  } cases[] = {
      {"amqp://box7:hush-42@0.0.0.0:" + port + "/shop",
       "Message queue amqp://box7:****@0.0.0.0:" + port +
           "/shop is used without TLS: the broker password and the requests travel in clear"},
      {"amqps://box7:hush-42@0.0.0.0:" + port + "/shop", ""},
      {"amqp://box7:hush-42@127.0.0.1:" + port + "/shop", ""},
  };
  for (const auto& c : cases) {
    logging::CaptureForTest log;
    SetAddresses("", c.url);
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(agent::connectMessageQueue()) << c.url;
    auto lines = WithoutTlsLines(log);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.url << ": " << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.url;
      EXPECT_EQ(lines[0], c.line);
    }
    int dials = 0;
    for (const std::string& m : log.Messages()) {
      EXPECT_EQ(m.find("hush-42"), std::string::npos) << m;
      if (m.starts_with("Failed to connect to message queue: ")) ++dials;
    }
    EXPECT_EQ(dials, 2) << c.url << ": each attempt dials";
  }

  // The broker of the test run, on loopback: connected, nothing said.
  logging::CaptureForTest log;
  SetAddresses("", testing_support::AmqpUrl());
  ASSERT_TRUE(agent::connectMessageQueue());
  EXPECT_TRUE(WithoutTlsLines(log).empty());
  auto conn = agent::connSnapshot();
  ASSERT_TRUE(conn);
  (void)conn->Close();
}

}  // namespace
