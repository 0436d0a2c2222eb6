/*
 * Text helpers for URLs that slice strings without a full parser. MaskUrlPassword hides the
 * password in the userinfo. UrlHost takes the host out of the authority. SendsInClear combines
 * UrlHost with a loopback test to decide whether an amqp or http URL would cross the network
 * unencrypted. The helpers in the anonymous namespace do the lower-casing, the percent decoding
 * and the cutting of the authority.
 */
#include "common/url_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace common {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "my%20host" becomes "my host"; a malformed sequence such as "%4g", or a '%' too close to the
// end, is copied unchanged.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The authority: what follows "://" up to the first "/", "?" or "#".
std::string_view authorityOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool isLoopback(const std::string& host) {
  std::string name = lower(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  in_addr v4{};
  // Only the first octet is compared, so the whole 127/8 range counts.
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "****" + std::string(url.substr(at));
}

std::string UrlHost(std::string_view url) {
  std::string_view authority = authorityOf(url);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::string();
    return std::string(authority.substr(1, close - 1));
  }
  return percentDecoded(authority.substr(0, authority.find(':')));
}

bool SendsInClear(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "amqp" && scheme != "http") return false;
  const std::string host = UrlHost(url);
  if (host.empty()) return false;  // amqp: the local broker; http: no request can be made
  return !isLoopback(host);
}

}  // namespace common
