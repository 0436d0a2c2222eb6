// A network namespace of its own for an agent under long observation, so
// that the device-manager messages that other processes on this machine send
// (netlink is per namespace) never reach it, with TCP relays from chosen
// ports of the namespace's loopback to the same ports of the machine's
// loopback (the broker, the back-end simulator). Needs root and `ip`.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace bench {

class IsolatedNetwork {
 public:
  static common::Result<std::unique_ptr<IsolatedNetwork>> Create(const std::vector<int>& ports);
  ~IsolatedNetwork();
  IsolatedNetwork(const IsolatedNetwork&) = delete;
  IsolatedNetwork& operator=(const IsolatedNetwork&) = delete;

  // The command prefix that runs a program inside the namespace.
  std::vector<std::string> Prefix() const { return {"ip", "netns", "exec", name_}; }

  // The local ports, on the machine's side, of the relayed connections to
  // `port` that are open now: the peer ports the broker sees.
  std::set<int> UpstreamPorts(int port) const;

 private:
  IsolatedNetwork() = default;
  void acceptLoop(int listenFd, int port);
  void pump(int inside, int outside, int port, int upstreamPort);

  std::string name_;
  std::atomic<bool> stop_{false};
  std::vector<int> listenFds_;
  std::vector<std::thread> acceptThreads_;
  mutable std::mutex mu_;
  std::multimap<int, int> upstream_;  // port -> upstream local port, guarded by mu_
  std::atomic<int> pumps_{0};         // relayed connections open now
};

}  // namespace bench
