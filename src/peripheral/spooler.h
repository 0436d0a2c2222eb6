// The local print spooler (the CUPS scheduler), reached through libcups over
// its local socket: the few operations a receipt needs.
//
// Every call makes its own request on a connection of the calling thread
// (one per thread, kept open between calls and dialled again after the
// scheduler dropped it), so calls from different threads never share one.
// Every call is bounded: a scheduler that does not answer within
// kSpoolerCallBound makes the call fail. No call logs anything; errors
// carry the spooler's own words. libcups writes to its socket without
// MSG_NOSIGNAL: the process must ignore SIGPIPE (the agent does).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace peripheral::spooler {

inline constexpr std::chrono::seconds kSpoolerCallBound{10};

// Whether the queue takes jobs that will print now: it exists, accepts jobs
// and is not stopped. The error says which of the three failed ("print queue
// 0dd4-0200 does not exist", "... is stopped: <reason>", "... is not
// accepting jobs"), or what the scheduler answered.
common::Status CheckQueue(const std::string& queue);

// What the scheduler says about a queue, for a report on the printer.
struct QueueStatus {
  bool exists = false;    // false: the scheduler has no queue of that name (the rest is empty)
  std::string state;      // "idle", "processing" or "stopped"
  bool acceptingJobs = false;
  // printer-state-reasons as the scheduler names them ("media-empty-error",
  // "paused"), in its order; its "none" is left out.
  std::vector<std::string> reasons;
  int jobsWaiting = 0;    // jobs not finished yet: pending, held or printing
};

// The queue's state in one request. A queue the scheduler does not know is
// no error (exists is false); an error says what the scheduler answered, or
// that it could not be reached.
common::Result<QueueStatus> GetQueueStatus(const std::string& queue);

// Hands the bytes to the queue as one job in the raw format (passed to the
// device unchanged), in one request: either the scheduler holds the whole
// job or no job at all. `title` becomes the job's name, by which
// FindJobByTitle finds it again. `cancelAfter` asks the scheduler to cancel
// the job itself when it has not finished printing after that long (0: the
// queue's own limit). Returns the job id.
common::Result<int> Submit(const std::string& queue, std::string_view bytes, const std::string& title,
                           std::chrono::seconds cancelAfter);

// The IPP job states (RFC 8011), as the scheduler reports them.
enum class JobState {
  kPending = 3,
  kHeld = 4,
  kProcessing = 5,
  kStopped = 6,
  kCanceled = 7,
  kAborted = 8,
  kCompleted = 9,
};

struct JobStatus {
  JobState state = JobState::kPending;
  // The scheduler started printing it at least once (a job that is pending
  // or held again after that has failed an attempt).
  bool tried = false;
  std::string message;  // the scheduler's last word on the job, may be empty
};

// The job's state; an error when the scheduler does not know the job (any
// more) or cannot be asked.
common::Result<JobStatus> GetJob(int jobId);

// The id of the job named `title` on the queue, among the jobs with ids
// above `afterJobId` that the scheduler still remembers (finished ones
// included; the newest 200 of them at most, newest first); nullopt when
// there is none.
common::Result<std::optional<int>> FindJobByTitle(const std::string& queue, const std::string& title,
                                                  int afterJobId);

// Cancels the job, so that it never prints; a job that has already finished
// is left as it is (success).
common::Status CancelJob(int jobId);

}  // namespace peripheral::spooler
