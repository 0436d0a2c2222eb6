// Whether a peer's URL sends the box's secrets over the network in clear.
#include "common/url_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SendsInClear, PlainSchemesOutsideLoopbackOnly) {
  const struct {
    const char* url;
    bool clear;
  } cases[] = {
      {"amqp://box7:secret@broker.example.com:5672/shop", true},
      {"AMQP://box7:secret@10.0.0.5/", true},
      {"http://pos-backend.example.com/api/", true},
      {"HTTP://192.0.2.10:8080/", true},
      {"http://[2001:db8::1]:8080/", true},
      {"amqp://u:p@127.0.0.2.example.com/", true},  // a name, not an address
      {"amqp://u:p@128.0.0.1/", true},
      {"amqp://u:p@[::ffff:10.1.2.3]/", true},
      {"amqps://box7:secret@broker.example.com/shop", false},
      {"https://pos-backend.example.com/api/", false},
      {"amqp://guest:guest@127.0.0.1:5673/", false},
      {"amqp://guest:guest@127.8.9.10/", false},
      {"http://localhost:8080/", false},
      {"http://LocalHost./", false},
      {"http://[::1]:8080/", false},
      {"amqp://u:p@[::ffff:127.0.0.1]/", false},
      {"amqp://u:p@%31%32%37.0.0.1/", false},  // percent escapes in the host
      {"amqp://", false},                        // no host: the local broker
      {"amqp://user:pass@:5672/", false},
      {"not a url", false},
      {"", false},
      {"ftp://files.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::SendsInClear(c.url), c.clear) << c.url;
}

TEST(UrlHost, AfterTheUserInformationAndBeforeThePort) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"amqp://user:pa@ss@broker.example:5672/v", "broker.example"},
      {"http://h/a@b", "h"},
      {"http://[fe80::1]:80/", "fe80::1"},
      {"http://[fe80::1", ""},
      {"amqp://u:p@%62roker/", "broker"},
      {"nothing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::UrlHost(c.url), c.host) << c.url;
}

}  // namespace
