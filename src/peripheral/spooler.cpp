// The CUPS scheduler through libcups: IPP requests over the local socket.
#include "peripheral/spooler.h"

#include <cups/cups.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace peripheral::spooler {
namespace {

// Deleter for Ipp: each request and answer is freed by ippDelete when its Ipp leaves scope, which
// covers every early return in the functions below.
struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppFree>;

// The document format sent with every job; CUPS passes data of this type to the printer without
// running it through filters.
constexpr const char* kRawFormat = "application/vnd.cups-raw";

// The most jobs FindJobByTitle asks about.
constexpr std::size_t kMaxTitleCandidates = 200;

// The calling thread's connection to the scheduler, dialled on first use and
// again after a failure.
class ThreadConnection {
 public:
  // Copying is deleted because the object owns the http_t; two copies would both close it in Drop.
  ThreadConnection() = default;
  ThreadConnection(const ThreadConnection&) = delete;
  ThreadConnection& operator=(const ThreadConnection&) = delete;
  ~ThreadConnection() { Drop(); }

  // Returns the open connection, or a new one if there was none or the old one has ended; returns
  // null when dialling fails, and the next call tries again.
  http_t* Get() {
    // A connection the scheduler closed while it lay idle reads as ended:
    // dial afresh instead of sending into it.
    if (http_ != nullptr) {
      char byte;
      // MSG_PEEK leaves any waiting byte in the socket for libcups, and MSG_DONTWAIT makes a
      // healthy idle connection answer EAGAIN at once instead of blocking. A result of 0 means the
      // scheduler closed its end.
      const ssize_t n = ::recv(httpGetFd(http_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) Drop();
    }
    if (http_ == nullptr) {
      // httpConnect2 takes its timeout in milliseconds, while httpSetTimeout below and
      // httpReconnect2 in exchange read kSpoolerCallBound.count() as seconds.
      const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSpoolerCallBound);
      http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), /*blocking=*/1,
                           static_cast<int>(bound.count()), nullptr);
      // Without a callback, a wait longer than this fails the call.
      if (http_ != nullptr) httpSetTimeout(http_, static_cast<double>(kSpoolerCallBound.count()), nullptr, nullptr);
    }
    return http_;
  }
  // Closes and clears the handle so that the next Get dials afresh; calling it again does nothing.
  void Drop() {
    if (http_ != nullptr) httpClose(http_);
    http_ = nullptr;
  }

 private:
  http_t* http_ = nullptr;
};

// thread_local gives each thread its own connection, which is never shared between threads and is
// closed by the destructor when the thread ends.
ThreadConnection& connection() {
  thread_local ThreadConnection c;
  return c;
}

std::string printerUri(const std::string& queue) {
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   queue.c_str());
  return uri;
}

// Every request names the caller as requesting-user-name. FindJobByTitle relies on this, because
// its "my-jobs" filter keeps only jobs made under that name.
Ipp newRequest(ipp_op_t op, const std::string& uri) {
  Ipp request(ippNewRequest(op));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// What went wrong with one exchange.
struct Failure {
  // Only failures with this flag set are sent again by query, and only they make Submit look for
  // the job by its title.
  bool transport = false;  // no answer at all: the request may or may not have been processed
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;  // the scheduler's status code
  common::Error error;
};

// Sends the request (with `body` after it) and reads the scheduler's answer.
// An IPP error status is a failure with the scheduler's words.
//
// The message goes out in one go: libcups' own cupsSendRequest first waits
// for the scheduler's "100 Continue", a round trip that would double the
// cost of a queue check.
std::expected<Ipp, Failure> exchange(ipp_t* request, const char* resource, std::string_view body) {
  // Used by every operation in the file; query and Submit add retries on top of it.
  ThreadConnection& c = connection();
  http_t* http = c.Get();
  if (http == nullptr) {
    const char* said = cupsLastErrorString();
    return std::unexpected(Failure{false, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                                   common::Error{fmt::format("cannot reach the print spooler at {}: {}", cupsServer(),
                                                             said != nullptr ? said : "no answer")}});
  }
  // Reads httpError before Drop closes the connection. Every failure built here is a transport
  // failure, so the next Get dials a fresh connection.
  auto broken = [&](const char* step) {
    const int err = httpError(http);
    c.Drop();
    return std::unexpected(Failure{true, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                                   common::Error{fmt::format("print spooler: {}: {}", step,
                                                             err != 0 ? std::strerror(err) : "connection lost")}});
  };
  // Discards whatever a previous, broken-off exchange left unread, so that the new answer is not
  // mixed with old data.
  if (httpGetState(http) != HTTP_STATE_WAITING) httpFlush(http);
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  // The length covers the IPP message and the document together, so a Print-Job sends both in one
  // POST.
  httpSetLength(http, ippLength(request) + body.size());
  if (httpPost(http, resource) != 0) {
    // Nothing reached the scheduler: a fresh connection may try again.
    if (httpReconnect2(http, static_cast<int>(kSpoolerCallBound.count() * 1000), nullptr) != 0 ||
        httpPost(http, resource) != 0) {
      return broken("sending");
    }
  }
  // ippWrite resumes from the request's saved state. Resetting it to idle makes a request that was
  // sent before, as in query's or Submit's second try, go out again from its start.
  ippSetState(request, IPP_STATE_IDLE);
  for (ipp_state_t state; (state = ippWrite(http, request)) != IPP_STATE_DATA;) {
    if (state == IPP_STATE_ERROR) return broken("sending");
  }
  // Only Submit passes a body; queries send the IPP message alone.
  if (!body.empty() && httpWrite2(http, body.data(), body.size()) < 0) return broken("sending");
  http_status_t status;
  // Skips any interim "100 Continue" answers until the final HTTP status arrives.
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status == HTTP_STATUS_ERROR) return broken("waiting for the answer");
  // The scheduler did answer, so this is not a transport failure. Mapping 404 to IPP not-found
  // lets CheckQueue, GetQueueStatus and FindJobByTitle report a missing queue.
  if (status != HTTP_STATUS_OK) {
    httpFlush(http);
    const ipp_status_t code = status == HTTP_STATUS_NOT_FOUND ? IPP_STATUS_ERROR_NOT_FOUND
                              : status == HTTP_STATUS_FORBIDDEN || status == HTTP_STATUS_UNAUTHORIZED
                                  ? IPP_STATUS_ERROR_FORBIDDEN
                                  : IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    return std::unexpected(Failure{false, code, common::Error{fmt::format("print spooler: {}", httpStatus(status))}});
  }
  Ipp response(ippNew());
  for (ipp_state_t state; (state = ippRead(http, response.get())) != IPP_STATE_DATA;) {
    if (state == IPP_STATE_ERROR) return broken("reading the answer");
  }
  const ipp_status_t code = ippGetStatusCode(response.get());
  // The successful IPP status codes end at IPP_STATUS_OK_EVENTS_COMPLETE, so any larger code is an
  // error. The scheduler's status-message is preferred to the generic text for the code.
  if (code > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ipp_attribute_t* message = ippFindAttribute(response.get(), "status-message", IPP_TAG_TEXT);
    const char* said = message != nullptr ? ippGetString(message, 0, nullptr) : nullptr;
    return std::unexpected(Failure{false, code, common::Error{said != nullptr ? said : ippErrorString(code)}});
  }
  return response;
}

// An exchange that may be repeated: a request that got no answer at all
// (for instance on a connection the scheduler had closed while idle) is
// sent once more on a fresh connection.
std::expected<Ipp, Failure> query(ipp_t* request, const char* resource) {
  // At most two sends, and the second happens only after a transport failure. Answers that carry
  // an error status are returned as they are.
  auto first = exchange(request, resource, {});
  if (first || !first.error().transport) return first;
  return exchange(request, resource, {});
}

// Falls back when the attribute is missing or is not an integer or enum. For example, an answer
// without printer-state reads as IPP_PSTATE_IDLE in the callers.
int intAttr(ipp_t* ipp, const char* name, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  if (a == nullptr) return fallback;
  const ipp_tag_t tag = ippGetValueTag(a);
  if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM) return fallback;
  return ippGetInteger(a, 0);
}

// Returns an empty string for a missing attribute or value, so callers test empty() rather than
// null.
std::string textAttr(ipp_t* ipp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  if (a == nullptr) return {};
  const char* s = ippGetString(a, 0, nullptr);
  return s != nullptr ? s : "";
}

}  // namespace

// Succeeds unless the queue is missing, stopped or refusing jobs. An answer that lacks
// printer-is-accepting-jobs counts as accepting here.
common::Status CheckQueue(const std::string& queue) {
  Ipp request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerUri(queue));
  static const char* const kWanted[] = {"printer-state", "printer-is-accepting-jobs", "printer-state-message"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted),
                nullptr, kWanted);
  auto response = query(request.get(), "/");
  if (!response) {
    if (response.error().status == IPP_STATUS_ERROR_NOT_FOUND) {
      return common::Fail(fmt::format("print queue {} does not exist", queue));
    }
    return common::Fail(fmt::format("print queue {}: {}", queue, response.error().error.text));
  }
  if (intAttr(response->get(), "printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED) {
    const std::string why = textAttr(response->get(), "printer-state-message");
    return common::Fail(why.empty() ? fmt::format("print queue {} is stopped", queue)
                                    : fmt::format("print queue {} is stopped: {}", queue, why));
  }
  ipp_attribute_t* accepting = ippFindAttribute(response->get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  if (accepting != nullptr && !ippGetBoolean(accepting, 0)) {
    return common::Fail(fmt::format("print queue {} is not accepting jobs", queue));
  }
  return {};
}

// Unlike CheckQueue, a queue that does not exist is a success with exists left false. Only other
// failures are errors.
common::Result<QueueStatus> GetQueueStatus(const std::string& queue) {
  Ipp request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerUri(queue));
  static const char* const kWanted[] = {"printer-state", "printer-is-accepting-jobs", "printer-state-reasons",
                                        "queued-job-count"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted),
                nullptr, kWanted);
  auto response = query(request.get(), "/");
  QueueStatus status;
  if (!response) {
    if (response.error().status == IPP_STATUS_ERROR_NOT_FOUND) return status;
    return common::Fail(fmt::format("print queue {}: {}", queue, response.error().error.text));
  }
  status.exists = true;
  // Any printer-state other than processing or stopped, including a missing one, is reported as
  // "idle".
  switch (intAttr(response->get(), "printer-state", IPP_PSTATE_IDLE)) {
    case IPP_PSTATE_PROCESSING:
      status.state = "processing";
      break;
    case IPP_PSTATE_STOPPED:
      status.state = "stopped";
      break;
    default:
      status.state = "idle";
      break;
  }
  ipp_attribute_t* accepting = ippFindAttribute(response->get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  // Here a missing printer-is-accepting-jobs counts as not accepting.
  status.acceptingJobs = accepting != nullptr && ippGetBoolean(accepting, 0);
  if (ipp_attribute_t* reasons = ippFindAttribute(response->get(), "printer-state-reasons", IPP_TAG_ZERO)) {
    for (int i = 0; i < ippGetCount(reasons); ++i) {
      const char* reason = ippGetString(reasons, i, nullptr);
      // The keyword "none" is dropped, so an empty reasons list means the printer gave no reason.
      if (reason != nullptr && std::strcmp(reason, "none") != 0) status.reasons.emplace_back(reason);
    }
  }
  // A negative or missing count reads as 0.
  status.jobsWaiting = std::max(0, intAttr(response->get(), "queued-job-count", 0));
  return status;
}

common::Result<int> Submit(const std::string& queue, std::string_view bytes, const std::string& title,
                           std::chrono::seconds cancelAfter) {
  const std::string uri = printerUri(queue);
  Ipp request = newRequest(IPP_OP_PRINT_JOB, uri);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, kRawFormat);
  // With zero or a negative value the request carries no job-cancel-after.
  if (cancelAfter.count() > 0) {
    ippAddInteger(request.get(), IPP_TAG_JOB, IPP_TAG_INTEGER, "job-cancel-after",
                  static_cast<int>(cancelAfter.count()));
  }
  // Jobs are posted to the printer's own resource, while queries go to "/".
  const std::string resource = "/printers/" + queue;
  // At most two sends. After a transport failure, a job found under the title is taken as the
  // result. If none is found, the loop sends once more on attempt 0 and fails on attempt 1. A
  // failed search fails at once, because sending again could print twice.
  for (int attempt = 0;; ++attempt) {
    auto response = exchange(request.get(), resource.c_str(), bytes);
    if (response) {
      // An answer without job-id reads as 0 and is treated as a failure.
      const int id = intAttr(response->get(), "job-id", 0);
      if (id <= 0) return common::Fail(fmt::format("print queue {}: the spooler named no job", queue));
      return id;
    }
    if (!response.error().transport) {
      return common::Fail(fmt::format("print queue {}: {}", queue, response.error().error.text));
    }
    // No answer: the job may or may not have been made. Only a job that
    // certainly does not exist is submitted once more.
    auto found = FindJobByTitle(queue, title, 0);
    if (found && *found) return **found;
    if (!found || attempt > 0) {
      return common::Fail(fmt::format("print queue {}: {}", queue, response.error().error.text));
    }
  }
}

common::Result<JobStatus> GetJob(int jobId) {
  // A job is addressed by job-id alone, together with the scheduler's root URI.
  Ipp request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "ipp://localhost/");
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  static const char* const kWanted[] = {"job-state", "time-at-processing", "job-printer-state-message",
                                        "job-state-message"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted),
                nullptr, kWanted);
  auto response = query(request.get(), "/");
  if (!response) return common::Fail(fmt::format("print job {}: {}", jobId, response.error().error.text));
  JobStatus status;
  // The IPP job-state number is cast straight to JobState. A missing state reads as pending, so
  // awaitJob keeps polling.
  status.state = static_cast<JobState>(intAttr(response->get(), "job-state", IPP_JSTATE_PENDING));
  // time-at-processing is set once the job has started. awaitJob takes a pending job with tried
  // set to mean the printer failed it.
  status.tried = intAttr(response->get(), "time-at-processing", 0) > 0;
  // The printer's message about the job is preferred; the job's own state message is used only
  // when the printer's is empty.
  status.message = textAttr(response->get(), "job-printer-state-message");
  if (status.message.empty()) status.message = textAttr(response->get(), "job-state-message");
  return status;
}

// Returns the id of the newest job, with id above afterJobId, whose name equals title exactly.
// Returns nullopt when no job matches or the queue does not exist.
common::Result<std::optional<int>> FindJobByTitle(const std::string& queue, const std::string& title,
                                                  int afterJobId) {
  // The scheduler lists a finished job without its name (it keeps only a few
  // attributes of finished jobs at hand), so the list gives the ids and each
  // candidate is asked for its name, newest first.
  Ipp request = newRequest(IPP_OP_GET_JOBS, printerUri(queue));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  // Keeps only jobs made under this process's requesting-user-name.
  ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
  auto response = query(request.get(), "/");
  if (!response) {
    if (response.error().status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<int>{};
    return common::Fail(fmt::format("print queue {}: {}", queue, response.error().error.text));
  }
  std::vector<int> ids;
  for (ipp_attribute_t* a = ippFindAttribute(response->get(), "job-id", IPP_TAG_INTEGER); a != nullptr;
       a = ippFindNextAttribute(response->get(), "job-id", IPP_TAG_INTEGER)) {
    if (ippGetInteger(a, 0) > afterJobId) ids.push_back(ippGetInteger(a, 0));
  }
  // Sorting through reverse iterators puts the ids in descending order, so the newest job is asked
  // first.
  std::sort(ids.rbegin(), ids.rend());
  // When there are more than 200 candidates, the oldest are never asked about, so a match among
  // them is not found.
  if (ids.size() > kMaxTitleCandidates) ids.resize(kMaxTitleCandidates);
  for (int id : ids) {
    Ipp ask = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "ipp://localhost/");
    ippAddInteger(ask.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(ask.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-name");
    auto job = query(ask.get(), "/");
    if (!job) {
      if (job.error().status == IPP_STATUS_ERROR_NOT_FOUND) continue;  // gone meanwhile
      return common::Fail(fmt::format("print job {}: {}", id, job.error().error.text));
    }
    if (textAttr(job->get(), "job-name") == title) return std::optional<int>(id);
  }
  return std::optional<int>{};
}

// Success means the job can no longer print. giveUp in printer.cpp counts this as a final outcome.
common::Status CancelJob(int jobId) {
  Ipp request = newRequest(IPP_OP_CANCEL_JOB, "ipp://localhost/");
  ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  auto response = query(request.get(), "/");
  if (!response) {
    // Finished (completed, canceled or aborted) already: nothing can print.
    if (response.error().status == IPP_STATUS_ERROR_NOT_POSSIBLE) return {};
    return common::Fail(fmt::format("cancelling print job {}: {}", jobId, response.error().error.text));
  }
  return {};
}

}  // namespace peripheral::spooler
