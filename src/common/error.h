// Errors are values: an operation that can fail returns its result beside an
// Error (std::expected), and nothing throws across module boundaries. The
// error's text is exactly what the log shows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace common {

struct Error {
  std::string text;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but success or an error.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// What a request handler gives back: the reply text, which is always sent,
// and an error beside it, which the queue responder discards.
struct Reply {
  std::string text;
  std::optional<Error> error;
  // The reply's content type; empty means "text/plain".
  std::string contentType;
};

// The back-end's identifier of the box: decimal text ("%d") in files, queue
// names and URL paths; a JSON number on the wire.
using TillnexId = long long;

}  // namespace common
