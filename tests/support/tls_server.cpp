#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/process.h"

namespace testing_support {

SelfSignedTlsServer::SelfSignedTlsServer(const TempDir& dir) {
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto made = common::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                  "/CN=127.0.0.1"},
                                 common::ChildOutput::kDiscard, std::chrono::seconds(60));
  if (!made || made->exit_status != 0) return;
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 1) != 0) {
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serveOne(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string SelfSignedTlsServer::Received() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

void SelfSignedTlsServer::serveOne() {
  // The client hangs up mid-handshake: writing then must give EPIPE here,
  // not a SIGPIPE for the whole test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int fd = ::accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    char buf[64];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) received_.assign(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace testing_support
