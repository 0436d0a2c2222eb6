/*
 * Keeps the registry of served queues as one mutex-guarded map keyed by queue name. startService
 * claims the queue first, then runs the service on a detached thread that owns the connection and
 * handler and releases the claim when Serve returns.
 */
#include "agent/served_queues.h"

#include <thread>
#include <utility>

namespace agent {

bool ServedQueues::Claim(ServedQueue entry) {
  common::MutexLock lock(mu_);
  if (queues_.contains(entry.Queue)) return false;
  entry.Since = std::chrono::system_clock::now();
  // The key is copied first, so the emplace below does not read entry.Queue from an entry it is
  // also moving.
  std::string queue = entry.Queue;
  queues_.emplace(std::move(queue), std::move(entry));
  return true;
}

void ServedQueues::Release(const std::string& queue) {
  common::MutexLock lock(mu_);
  queues_.erase(queue);
}

bool ServedQueues::Contains(const std::string& queue) const {
  common::MutexLock lock(mu_);
  return queues_.contains(queue);
}

std::vector<ServedQueue> ServedQueues::Snapshot() const {
  common::MutexLock lock(mu_);
  std::vector<ServedQueue> entries;
  entries.reserve(queues_.size());
  for (const auto& [queue, entry] : queues_) entries.push_back(entry);
  return entries;
}

ServedQueues& Served() {
  static ServedQueues* registry = new ServedQueues;  // never destroyed: threads use it at exit
  return *registry;
}

bool startService(std::shared_ptr<rabbitmq::Connection> conn, ServedQueue entry,
                  rabbitmq::ActionHandler handler) {
  if (!conn) return false;
  // Copied before the move below, which leaves entry's fields unspecified; the thread needs the
  // name to release the claim.
  const std::string queue = entry.Queue;
  // Claiming before the thread exists means a concurrent second call for the same queue gets false
  // and starts nothing.
  if (!Served().Claim(std::move(entry))) return false;
  std::thread([conn = std::move(conn), queue, handler = std::move(handler)]() mutable {
    conn->Serve(queue, std::move(handler));
    // Serve returns only when the set-up failed (it has logged why).
    Served().Release(queue);
  }).detach();
  return true;
}

}  // namespace agent
