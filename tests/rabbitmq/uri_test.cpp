// AMQP URIs as RabbitMQ documents them: the scheme in any case, an optional
// query part whose known parameters are honoured and whose unknown ones are
// ignored. Errors never hold the password.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "rabbitmq/client.h"

namespace {

using namespace std::chrono_literals;
using rabbitmq::DialSettings;
using rabbitmq::ParseAmqpUri;

TEST(AmqpUri, SettingsOfEachForm) {
  struct Case {
    std::string uri;
    DialSettings want;
  };
  auto settings = [](auto change) {
    DialSettings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"amqp://guest:guest@127.0.0.1:5673/", settings([](DialSettings& s) {
         s.Host = "127.0.0.1";
         s.Port = 5673;
       })},
      {"AMQP://u:p%40ss@broker:1/shop%2F1", settings([](DialSettings& s) {
         s.Host = "broker";
         s.Port = 1;
         s.User = "u";
         s.Password = "p@ss";
         s.Vhost = "shop/1";
       })},
      {"AmQpS://broker", settings([](DialSettings& s) {
         s.Tls = true;
         s.Host = "broker";
         s.Port = 5671;
       })},
      {"amqp://broker/%2f?heartbeat=5", settings([](DialSettings& s) {
         s.Host = "broker";
         s.Heartbeat = 5;
       })},
      {"amqp://broker?heartbeat=30&connection_timeout=2500&channel_max=64&frame_max=65536",
       settings([](DialSettings& s) {
         s.Host = "broker";
         s.Heartbeat = 30;
         s.ConnectTimeout = 2500ms;
         s.ChannelMax = 64;
         s.FrameMax = 65536;
       })},
      // heartbeat=0 would leave a dead network unnoticed: 10 s stays.
      {"amqp://broker/v?heartbeat=0", settings([](DialSettings& s) {
         s.Host = "broker";
         s.Vhost = "v";
       })},
      {"amqps://broker:5671/?cacertfile=%2Fetc%2Fca.pem&certfile=/c.pem&keyfile=/k.pem"
       "&auth_mechanism=EXTERNAL&verify=verify_none&server_name_indication=x&&flag",
       settings([](DialSettings& s) {
         s.Tls = true;
         s.Host = "broker";
         s.Port = 5671;
         s.CaCertFile = "/etc/ca.pem";
         s.CertFile = "/c.pem";
         s.KeyFile = "/k.pem";
         s.ExternalAuth = true;
       })},
  };
  for (const auto& c : cases) {
    auto got = ParseAmqpUri(c.uri);
    ASSERT_TRUE(got.has_value()) << c.uri << ": " << got.error().text;
    EXPECT_EQ(got->Tls, c.want.Tls) << c.uri;
    EXPECT_EQ(got->Host, c.want.Host) << c.uri;
    EXPECT_EQ(got->Port, c.want.Port) << c.uri;
    EXPECT_EQ(got->User, c.want.User) << c.uri;
    EXPECT_EQ(got->Password, c.want.Password) << c.uri;
    EXPECT_EQ(got->Vhost, c.want.Vhost) << c.uri;
    EXPECT_EQ(got->Heartbeat, c.want.Heartbeat) << c.uri;
    EXPECT_EQ(got->ConnectTimeout, c.want.ConnectTimeout) << c.uri;
    EXPECT_EQ(got->ChannelMax, c.want.ChannelMax) << c.uri;
    EXPECT_EQ(got->FrameMax, c.want.FrameMax) << c.uri;
    EXPECT_EQ(got->CaCertFile, c.want.CaCertFile) << c.uri;
    EXPECT_EQ(got->CertFile, c.want.CertFile) << c.uri;
    EXPECT_EQ(got->KeyFile, c.want.KeyFile) << c.uri;
    EXPECT_EQ(got->ExternalAuth, c.want.ExternalAuth) << c.uri;
  }
}

TEST(AmqpUri, RefusedFormsNameTheFaultButNotThePassword) {
  struct Case {
    std::string uri;
    std::string error;
  };
  const Case cases[] = {
      {"http://u:s3cret@h/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp:/u:s3cret@h/", "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://u:s3cret@h/?heartbeat=abc", "invalid AMQP URI: bad value for heartbeat"},
      {"amqp://u:s3cret@h/?heartbeat=70000", "invalid AMQP URI: bad value for heartbeat"},
      {"amqp://u:s3cret@h/?connection_timeout=-1",
       "invalid AMQP URI: bad value for connection_timeout"},
      {"amqp://u:s3cret@h/?frame_max=100", "invalid AMQP URI: bad value for frame_max"},
      {"amqp://u:s3cret@h/?channel_max=x", "invalid AMQP URI: bad value for channel_max"},
      {"amqp://u:s3cret@h/?auth_mechanism=amqplain",
       "invalid AMQP URI: bad value for auth_mechanism"},
      {"amqp://u:s3cret@h/?heartbeat=%zz",
       "invalid AMQP URI: bad percent-encoding in the query"},
  };
  for (const auto& c : cases) {
    auto got = ParseAmqpUri(c.uri);
    ASSERT_FALSE(got.has_value()) << c.uri;
    EXPECT_EQ(got.error().text, c.error) << c.uri;
  }
  auto badPort = ParseAmqpUri("amqp://u:s3cret@h:port/?heartbeat=5");
  ASSERT_FALSE(badPort.has_value());
  EXPECT_TRUE(badPort.error().text.starts_with("invalid AMQP URI: ")) << badPort.error().text;
  EXPECT_EQ(badPort.error().text.find("s3cret"), std::string::npos) << badPort.error().text;
}

}  // namespace
