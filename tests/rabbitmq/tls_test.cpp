// amqps: the broker's certificate is verified. A TLS server on loopback with
// a self-signed certificate (trusted by nobody) must be refused before any
// AMQP byte (the protocol header, then the credentials) is sent to it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rabbitmq/connection.h"
#include "support/test_support.h"
#include "support/tls_server.h"

namespace {

using namespace std::chrono_literals;

using testing_support::SelfSignedTlsServer;

TEST(Tls, UntrustedBrokerCertificateIsRefused) {
  testing_support::TempDir dir;
  SelfSignedTlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "could not set up the TLS server";
  const auto start = std::chrono::steady_clock::now();
  auto conn = rabbitmq::Dial("amqps://guest:s3cret-pw@127.0.0.1:" + std::to_string(server.port()) +
                             "/");
  ASSERT_FALSE(conn.has_value()) << "a self-signed certificate was accepted";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(server.Received(), "") << "AMQP data went to an unverified peer";
  EXPECT_NE(conn.error().text.find("verif"), std::string::npos) << conn.error().text;
  EXPECT_EQ(conn.error().text.find("s3cret-pw"), std::string::npos) << conn.error().text;
}

// The URI's cacertfile is trusted besides the system's store: the same
// server, its certificate named there, gets past the TLS handshake and
// receives the AMQP protocol header.
TEST(Tls, CaCertFileOfTheUriIsTrusted) {
  testing_support::TempDir dir;
  SelfSignedTlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "could not set up the TLS server";
  auto conn = rabbitmq::Dial("amqps://guest:guest@127.0.0.1:" + std::to_string(server.port()) +
                             "/?cacertfile=" + (dir / "cert.pem").string());
  ASSERT_FALSE(conn.has_value());  // the server speaks no AMQP
  // The URI was taken: the dial reached the server.
  ASSERT_FALSE(conn.error().text.starts_with("invalid AMQP URI")) << conn.error().text;
  EXPECT_TRUE(server.Received().starts_with(std::string("AMQP\0\0\x09\x01", 8)))
      << "nothing reached the server over TLS";
}

}  // namespace
