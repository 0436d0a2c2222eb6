// A TLS server on loopback with a fresh self-signed certificate that nobody
// trusts. It accepts one connection, runs the server side of the handshake
// and records the application bytes that arrive afterwards: a client that
// verifies its peer must hang up before sending any.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace testing_support {

class SelfSignedTlsServer {
 public:
  explicit SelfSignedTlsServer(const TempDir& dir);  // port() 0 when set-up failed
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  int port() const { return port_; }
  // Waits for the one connection to end; the bytes the client sent over TLS.
  std::string Received();

 private:
  void serveOne();

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace testing_support
