// The prepared HTTP request, the answer, and the doer that sends one for the
// other. The default doer is libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace apispec {

// Header names compare without regard to letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;  // "POST", "GET"
  std::string Url;     // absolute, serialised
  Headers Header;
  std::string Body;    // sent with its length, never chunked

  // Replaces every value the header had with this one.
  void SetHeader(std::string_view name, std::string value);
  // The first value of the header, if present.
  std::optional<std::string> GetHeader(std::string_view name) const;
};

// An answer that arrived, whatever its status. The body is held whole in
// memory; a doer that caps it sets BodyTruncated when it stopped reading.
struct Response {
  long StatusCode = 0;
  std::string Body;
  bool BodyTruncated = false;
};

// Sends one request and waits for the whole answer. The error result means
// no answer was obtained (bad URL, refused connection, time-out, ...), and
// its text says why. Implementations are safe to call from several threads.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual common::Result<Response> Do(const Request& request) = 0;
};

// The libcurl doer. Only http and https are spoken; TLS certificates and host
// names are verified; redirects are not followed and no compression is asked
// for (libcurl's defaults). Each Do uses its own easy handle, so one doer may
// be shared between threads.
class CurlDoer final : public HttpRequestDoer {
 public:
  struct Options {
    // Bound on the whole exchange: connecting, sending, the whole answer.
    // Nullopt waits for ever.
    std::optional<std::chrono::milliseconds> Timeout;
    // Answer bodies longer than this are cut here (BodyTruncated is set and
    // the transfer is stopped), so a runaway answer cannot exhaust memory.
    std::size_t MaxBody = kDefaultMaxBody;
  };
  static constexpr std::size_t kDefaultMaxBody = 1 << 20;  // 1 MiB

  CurlDoer() = default;
  explicit CurlDoer(Options options) : options_(options) {}

  common::Result<Response> Do(const Request& request) override;

 private:
  Options options_;
};

// Checks that a header name is an HTTP token and its value holds no control
// character other than horizontal tab (no CR, LF or NUL that could split the
// request). Every doer should refuse what this refuses.
common::Status ValidateHeader(std::string_view name, std::string_view value);

// Sends a plain "GET" of url exactly as given (no headers of its own, no
// body) and returns the answer's status as soon as its status line and
// headers have arrived; the body is never read. Any status counts as an
// answer. The error result covers everything else: a URL without an http or
// https scheme (the empty one included), name resolution, refused
// connections, TLS failures, and the timeout, which bounds the whole
// exchange. Safe to call from any thread.
common::Result<long> FetchStatus(const std::string& url, std::chrono::milliseconds timeout);

// Initialises libcurl once for the process; safe to call from any thread.
void EnsureCurlInitialised();

}  // namespace apispec
