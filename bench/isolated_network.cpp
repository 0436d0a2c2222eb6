#include "isolated_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/process.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = common::RunProcess(argv, common::ChildOutput::kDiscard, 30s);
  return done && done->exit_status == 0;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1:port inside the namespace (made on a thread
// of its own that enters the namespace; the socket stays in it); -1 on failure.
int ListenInside(const std::string& name, int port) {
  int result = -1;
  std::thread([&] {
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) return;
    const bool entered = ::setns(target, CLONE_NEWNET) == 0;
    ::close(target);
    if (!entered) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
      result = fd;
    } else {
      ::close(fd);
    }
  }).join();
  return result;
}

}  // namespace

common::Result<std::unique_ptr<IsolatedNetwork>> IsolatedNetwork::Create(const std::vector<int>& ports) {
  std::unique_ptr<IsolatedNetwork> net(new IsolatedNetwork());
  net->name_ = fmt::format("tillnex-soak-{}", ::getpid());
  if (!Ip({"netns", "add", net->name_})) return common::Fail("ip netns add failed (needs root)");
  if (!Ip({"-n", net->name_, "link", "set", "lo", "up"})) return common::Fail("no loopback in the namespace");
  for (int port : ports) {
    const int fd = ListenInside(net->name_, port);
    if (fd < 0) return common::Fail(fmt::format("cannot listen on port {} inside the namespace", port));
    net->listenFds_.push_back(fd);
    net->acceptThreads_.emplace_back([n = net.get(), fd, port] { n->acceptLoop(fd, port); });
  }
  return net;
}

IsolatedNetwork::~IsolatedNetwork() {
  stop_ = true;
  for (auto& t : acceptThreads_) t.join();
  for (int fd : listenFds_) ::close(fd);
  // Each pump looks at stop_ at least every 200 ms.
  while (pumps_ > 0) std::this_thread::sleep_for(50ms);
  if (!name_.empty()) Ip({"netns", "delete", name_});
}

std::set<int> IsolatedNetwork::UpstreamPorts(int port) const {
  std::lock_guard lock(mu_);
  std::set<int> ports;
  auto [from, to] = upstream_.equal_range(port);
  for (auto it = from; it != to; ++it) ports.insert(it->second);
  return ports;
}

void IsolatedNetwork::acceptLoop(int listenFd, int port) {
  while (!stop_) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int inside = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (inside < 0) continue;
    const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(outside, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(inside);
      ::close(outside);
      continue;
    }
    const int upstreamPort = LocalPort(outside);
    {
      std::lock_guard lock(mu_);
      upstream_.emplace(port, upstreamPort);
    }
    ++pumps_;
    std::thread([this, inside, outside, port, upstreamPort] { pump(inside, outside, port, upstreamPort); }).detach();
  }
}

// Passes bytes both ways until either side closes, then closes both.
void IsolatedNetwork::pump(int inside, int outside, int port, int upstreamPort) {
  char buf[65536];
  bool open = true;
  while (open && !stop_) {
    pollfd fds[2] = {{inside, POLLIN, 0}, {outside, POLLIN, 0}};
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      const int to = fds[1 - i].fd;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        sent += w;
      }
    }
  }
  ::close(inside);
  ::close(outside);
  {
    std::lock_guard lock(mu_);
    for (auto it = upstream_.lower_bound(port); it != upstream_.end() && it->first == port; ++it) {
      if (it->second == upstreamPort) {
        upstream_.erase(it);
        break;
      }
    }
  }
  --pumps_;
}

}  // namespace bench
