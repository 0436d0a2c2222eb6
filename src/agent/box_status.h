// The box's live status, the answer to "status" on its own queue: one JSON
// document about the agent, its enrolment, the back-end, the broker and every
// peripheral (see the README for the document field by field). It never holds
// a secret: no token, broker password, activation code or device identifier.
//
// A peripheral's device is never touched while a request on its queue is
// being handled: the handler of every peripheral queue runs inside the
// queue's "in hand" mark (inHandWhileHandled), and the status takes the mark
// only if it is free (never waiting for it). A drawer whose queue is in hand
// is reported with the state last read from it, marked stale. A status read
// of a drawer holds the mark for its own bounded read, so a request on the
// drawer's queue waits at most that long. Printers are asked through the
// spooler, which is no device access and is bounded by the spooler's own
// call bound.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/thread_annotations.h"
#include "rabbitmq/connection.h"

namespace agent {

// The mark of one peripheral queue and what was last read from its drawer.
class QueueMark {
 public:
  // Held while a request on the queue is handled, and while the status
  // reads the device. Never held across anything unbounded.
  std::mutex inHand;

  // A drawer state ("open" or "closed") read from the device just now.
  void NoteDrawerState(const std::string& state) EXCLUDES(mu_);
  struct Reading {
    std::string state;
    std::chrono::system_clock::time_point at;
  };
  std::optional<Reading> LastDrawerState() const EXCLUDES(mu_);

 private:
  mutable common::Mutex mu_;
  std::optional<Reading> last_ GUARDED_BY(mu_);
};

// The mark of the queue, made on first use and kept for the life of the
// process (one per queue name, so a handful).
QueueMark& markOf(const std::string& queue);

// The handler run inside the queue's mark. When the queue belongs to a cash
// drawer, a "status" request answered "open" or "closed" is noted as the
// drawer's last known state.
rabbitmq::ActionHandler inHandWhileHandled(const std::string& queue, bool drawer,
                                           rabbitmq::ActionHandler handler);

// "2026-12-17T10:01:05Z".
std::string utcText(std::chrono::system_clock::time_point t);

// The document as JSON, and as text for the reply.
nlohmann::json statusDocument();
std::string statusText();

}  // namespace agent
