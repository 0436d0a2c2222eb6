// HTTP peers for the client tests, all on 127.0.0.1 with ports the kernel
// picks: a server that records what arrives and gives a set answer, a
// listener that never answers, and a port that refuses connections.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there was none
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct CannedAnswer {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
};

// Records every request and answers each with the current canned answer.
class RecordingServer {
 public:
  RecordingServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      CannedAnswer answer;
      {
        std::lock_guard lock(mu_);
        RecordedRequest recorded{req.method, req.path, "", {}, req.body};
        if (auto q = req.target.find('?'); q != std::string::npos) recorded.query = req.target.substr(q + 1);
        for (const auto& [name, value] : req.headers) {
          // The server's own notes about the connection, not request headers.
          if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
              name == "LOCAL_PORT") {
            continue;
          }
          recorded.headers.emplace(name, value);
        }
        requests_.push_back(std::move(recorded));
        answer = answer_;
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType.c_str());
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(5)));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by suffix.
  std::string Url(const std::string& suffix = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }

  void Answer(CannedAnswer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Answer(int status, std::string body, std::string contentType = "application/json") {
    Answer(CannedAnswer{status, std::move(body), std::move(contentType)});
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The only request so far; fails the test when there is not exactly one.
  RecordedRequest Only() const {
    auto all = Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.front();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  CannedAnswer answer_;
};

// A socket bound to a free port of 127.0.0.1. Listening, it completes TCP
// handshakes (through the kernel's backlog) but never reads or answers; not
// listening, it makes connections to its port fail with "refused".
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::string Url(const std::string& suffix = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
