// amqps: the broker's certificate is verified. A TLS server on loopback with
// a self-signed certificate (trusted by nobody) must be refused before any
// AMQP byte (the protocol header, then the credentials) is sent to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/process.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Accepts one TCP connection, runs the server side of a TLS handshake on it
// and records whether any application data arrived afterwards.
class SelfSignedTlsServer {
 public:
  explicit SelfSignedTlsServer(const testing_support::TempDir& dir) {
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    auto made = common::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                    "/CN=127.0.0.1"},
                                   common::ChildOutput::kDiscard, 60s);
    if (!made || made->exit_status != 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 1) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~SelfSignedTlsServer() {
    if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }

  // Waits for the one connection to end; the bytes the client sent over TLS.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serveOne() {
    // The client hangs up mid-handshake: writing then must give EPIPE here,
    // not a SIGPIPE for the whole test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) received_.assign(buf, n);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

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

}  // namespace
