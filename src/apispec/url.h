// URL references as RFC 3986 splits them, and the resolution of a relative
// path against a base URL (section 5.2). Internal to the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace apispec {

struct UrlParts {
  std::optional<std::string> Scheme;
  std::optional<std::string> Authority;  // user information, host and port
  std::string Path;
  std::optional<std::string> Query;
  std::optional<std::string> Fragment;
};

// Splits a URL reference into its five parts. Refuses control characters,
// an empty or malformed scheme, a bad percent escape and a non-numeric port.
common::Result<UrlParts> ParseUrl(std::string_view text);

// Resolves a relative-path reference (no scheme, authority, query or
// fragment; e.g. "./tillnexes/42") against base, by section 5.2.2: the base's
// scheme and authority, the merged path with dot segments removed, and
// neither the base's query nor its fragment.
UrlParts ResolvePath(const UrlParts& base, std::string_view relativePath);

// Section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

// Section 5.3.
std::string Recompose(const UrlParts& url);

// The URL with the password of its user information replaced by "xxxxx", for
// error texts that may be logged. Text that does not parse is returned as is.
std::string RedactedUrl(std::string_view text);

}  // namespace apispec
