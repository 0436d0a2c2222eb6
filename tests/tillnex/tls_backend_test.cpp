// The back-end over https: a server whose certificate nobody trusts is not
// reachable and gets no request; nothing of the box's data reaches it.
#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "support/test_support.h"
#include "support/tls_server.h"
#include "tillnex/enrolment.h"

namespace {

using testing_support::SelfSignedTlsServer;
using testing_support::TempDir;

tillnex::Config ConfigFor(int port) {
  tillnex::Config config;
  config.CoreApiUrl = "https://127.0.0.1:" + std::to_string(port) + "/";
  config.TillnexId = 42;
  config.Identifier = "device-identifier-of-the-box";
  return config;
}

TEST(TlsBackend, TheServerAnswersAClientThatSkipsVerification) {
  // The control: the same kind of server does receive a request when the
  // client does not verify it, so the tests below could see one.
  TempDir dir;
  SelfSignedTlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "could not set up the TLS server";
  (void)common::RunProcess({"curl", "-sk", "--max-time", "5",
                            "https://127.0.0.1:" + std::to_string(server.port()) + "/"},
                           common::ChildOutput::kDiscard, std::chrono::seconds(10));
  EXPECT_EQ(server.Received().rfind("GET / HTTP/1.1", 0), 0u);
}

TEST(TlsBackend, UntrustedCertificateIsNotReachable) {
  TempDir dir;
  SelfSignedTlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "could not set up the TLS server";
  EXPECT_FALSE(tillnex::CanPhoneHome(ConfigFor(server.port())));
  EXPECT_EQ(server.Received(), "") << "a request went to an unverified back-end";
}

TEST(TlsBackend, UntrustedCertificateGetsNoEnrolmentRequest) {
  TempDir dir;
  SelfSignedTlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "could not set up the TLS server";
  auto polled = tillnex::PollingConnectionString(ConfigFor(server.port()));
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(server.Received(), "") << "the box's identifier went to an unverified back-end";
}

}  // namespace
