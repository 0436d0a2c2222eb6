/*
 * Splits URL text into scheme, authority, path, query and fragment, checking each part as it goes,
 * and joins parts back into text with Recompose. ResolvePath merges a relative path into a parsed
 * base and cleans the result with RemoveDotSegments. RedactedUrl parses, rewrites the password and
 * recomposes, and returns the input unchanged when parsing fails or there is no password. No
 * function keeps state.
 */
#include "apispec/url.h"

#include <fmt/format.h>

#include <cctype>

namespace apispec {
namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Each '%' needs two hex digits after it; "a%4" fails because the escape runs past the end, and
// the error quotes up to three bytes from the '%'.
common::Status checkEscapes(std::string_view text, std::string_view whole) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return common::Fail(fmt::format("parse \"{}\": invalid URL escape \"{}\"", whole,
                                      text.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

// The port is what follows the last ':' of the host part, unless the host is
// an IPv6 literal that ends in ']'.
common::Status checkPort(std::string_view authority, std::string_view whole) {
  std::string_view hostPort = authority;
  // Only the text after the last '@' counts as host and port, so a ':' in a password is never read
  // as a port.
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (auto bracket = hostPort.rfind(']'); bracket != std::string_view::npos && bracket > colon) {
    return {};
  }
  // For "[::1]" the last ':' lies before ']' and no port is checked, while "[::1]:80" checks "80".
  // An empty port, as in "host:", passes.
  std::string_view port = hostPort.substr(colon + 1);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return common::Fail(
          fmt::format("parse \"{}\": invalid port \"{}\" after host", whole, hostPort.substr(colon)));
    }
  }
  return {};
}

}  // namespace

common::Result<UrlParts> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return common::Fail("parse URL: invalid control character in URL");
    }
  }
  UrlParts url;
  std::string_view rest = text;

  // scheme ":" — only if the text before the first ':' holds none of "/?#".
  if (auto end = rest.find_first_of(":/?#"); end != std::string_view::npos && rest[end] == ':') {
    std::string_view scheme = rest.substr(0, end);
    bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) valid = valid && isSchemeChar(c);
    if (scheme.empty()) return common::Fail(fmt::format("parse \"{}\": missing protocol scheme", text));
    if (!valid) {
      return common::Fail(
          fmt::format("parse \"{}\": first path segment in URL cannot contain colon", text));
    }
    url.Scheme = std::string(scheme);
    rest.remove_prefix(end + 1);
  }
  // The fragment is split off before the query, so "?a#b?c" gives the query "a" and the fragment
  // "b?c".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.Query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // The authority ends at the next '/', which stays with the path; if there is none, the path is
  // empty. Percent escapes are checked only in the path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (auto status = checkPort(authority, text); !status) return std::unexpected(status.error());
    url.Authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (auto status = checkEscapes(rest, text); !status) return std::unexpected(status.error());
  url.Path = std::string(rest);
  return url;
}

// "/a/b/../c" moves "/a" and then "/b" to the output, "/../" drops "/b", and "/c" follows, giving
// "/a/c".
std::string RemoveDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  auto dropLastSegment = [&output] {
    auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      auto next = input.find('/', 1);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

UrlParts ResolvePath(const UrlParts& base, std::string_view relativePath) {
  UrlParts target;
  target.Scheme = base.Scheme;
  target.Authority = base.Authority;
  std::string merged;
  // A base with an authority and an empty path gives "/" plus the relative path. Otherwise the
  // base path is kept through its last '/', so "/api/v1" with "./tillnexes/42" gives
  // "/api/tillnexes/42".
  if (base.Authority && base.Path.empty()) {
    merged = "/" + std::string(relativePath);
  } else {
    auto slash = base.Path.rfind('/');
    merged = (slash == std::string::npos ? std::string() : base.Path.substr(0, slash + 1)) +
             std::string(relativePath);
  }
  target.Path = RemoveDotSegments(merged);
  return target;
}

std::string Recompose(const UrlParts& url) {
  std::string out;
  if (url.Scheme) out += *url.Scheme + ":";
  if (url.Authority) out += "//" + *url.Authority;
  out += url.Path;
  if (url.Query) out += "?" + *url.Query;
  if (url.Fragment) out += "#" + *url.Fragment;
  return out;
}

std::string RedactedUrl(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url || !url->Authority) return std::string(text);
  // The password runs from the first ':' to the last '@', so "u:p@h" becomes "u:xxxxx@h". User
  // information without a ':' is left as it was.
  auto at = url->Authority->rfind('@');
  if (at == std::string::npos) return std::string(text);
  auto colon = url->Authority->find(':');
  if (colon == std::string::npos || colon > at) return std::string(text);
  url->Authority = url->Authority->substr(0, colon + 1) + "xxxxx" + url->Authority->substr(at);
  return Recompose(*url);
}

}  // namespace apispec
