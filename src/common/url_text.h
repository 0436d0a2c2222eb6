// URLs of the two peers that hold the box's secrets (the back-end, the
// broker) as people may see them: with the password masked, and with the
// question whether what travels over them crosses the network in clear.
// Pure functions of the text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The URL with the password of its user information replaced by "****"
// ("amqp://guest:****@host:5672/"); a URL without a password, or text that
// is no URL, is returned unchanged.
std::string MaskUrlPassword(std::string_view url);

// The host of "scheme://[user[:password]@]host[:port][/...]", percent escapes
// decoded and an IPv6 literal without its brackets; empty when the text has
// no "://" or no host.
std::string UrlHost(std::string_view url);

// True when the URL speaks a scheme without TLS ("amqp", "http", in any case)
// to a host outside loopback: the broker password, or the device identifier
// and the token, then cross the network in clear. Loopback is "localhost",
// 127.0.0.0/8 and ::1 (also written as an IPv4-mapped address), judged from
// the text alone: a name is never resolved. An "amqp" URL without a host
// means localhost, as for the broker client. Any other scheme is false.
bool SendsInClear(std::string_view url);

}  // namespace common
