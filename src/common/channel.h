// A blocking channel between threads, in the manner of a Go channel.
//
// Capacity 0 (the default) is a hand-over without a buffer: Send returns only
// once a receiver has taken the item. Larger capacities buffer that many items.
// Close wakes every waiter: Send on a closed channel returns false, Receive
// drains what is buffered and then returns nullopt. Safe for any number of
// senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the item is taken (capacity 0) or buffered; false if closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      cv_.notify_all();
      return true;
    }
    cv_.wait(lock, [&] { return closed_ || !slot_full_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    slot_full_ = true;
    const unsigned long long ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Closed before anyone took it: withdraw the item.
    items_.clear();
    slot_full_ = false;
    return false;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  // Like Receive, but gives up after the timeout (nullopt).
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (capacity_ == 0) {
      slot_full_ = false;
      ++taken_;
    }
    cv_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool slot_full_ = false;
  unsigned long long sent_ = 0;
  unsigned long long taken_ = 0;
};

}  // namespace common
