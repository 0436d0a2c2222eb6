// A network that goes silent without closing anything: only the heartbeat
// can notice it. The connection runs through a TCP relay on loopback that
// can freeze its open connections (no byte passes, nothing is closed).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "rabbitmq/connection.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitFor;

class FreezableRelay {
 public:
  FreezableRelay(std::string host, int port) : host_(std::move(host)), port_(port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 8);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    listenPort_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~FreezableRelay() {
    stop_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();  // no pump is added after this
    for (auto& t : threads_) t.join();
    close(listenFd_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) close(fd);
  }

  int port() const { return listenPort_; }
  int connections() const { return accepted_; }
  // Every connection open now stops passing bytes; later ones pass them.
  void FreezeOpenConnections() { frozenBelow_ = accepted_.load(); }

 private:
  void acceptLoop() {
    while (!stop_) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int broker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        close(broker);
        continue;
      }
      const int index = accepted_++;
      {
        std::lock_guard lock(mu_);
        fds_.push_back(client);
        fds_.push_back(broker);
        threads_.emplace_back([this, client, broker, index] { pump(client, broker, index); });
      }
    }
  }

  void pump(int a, int b, int index) {
    char buf[65536];
    while (!stop_) {
      if (index < frozenBelow_) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        (void)!send(fds[1 - i].fd, buf, n, MSG_NOSIGNAL);
      }
    }
  }

  const std::string host_;
  const int port_;
  int listenFd_ = -1;
  int listenPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> frozenBelow_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;  // pumps
  std::thread acceptThread_;
};

TEST(Heartbeat, SilentNetworkIsNoticedAndTheConnectionDialledAgain) {
  // amqp://user:pass@host:port/vhost of the test run, rerouted through the relay.
  const std::string url = testing_support::AmqpUrl();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"((amqp://[^@]*@)([0-9.]+):([0-9]+)(/.*)?)")))
      << "needs a numeric IPv4 broker address";
  FreezableRelay relay(m[2].str(), std::stoi(m[3].str()));
  const std::string viaRelay =
      m[1].str() + "127.0.0.1:" + std::to_string(relay.port()) + m[4].str();

  logging::CaptureForTest log;
  auto conn = rabbitmq::Dial(viaRelay);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  const int firstPort = (*conn)->LocalPort();
  relay.FreezeOpenConnections();

  // Nothing arrives for two heartbeat intervals (20 s): the connection is
  // given up, and 5 s later dialled again through the relay.
  EXPECT_TRUE(WaitFor([&] { return (*conn)->IsClosed(); }, 35s));
  ASSERT_TRUE(WaitFor(
      [&] { return (*conn)->LocalPort() != 0 && (*conn)->LocalPort() != firstPort; }, 20s));
  EXPECT_EQ(relay.connections(), 2);
  auto ch = (*conn)->Channel();
  ASSERT_TRUE(ch.has_value()) << ch.error().text;
  EXPECT_TRUE((*ch)->Close());
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
