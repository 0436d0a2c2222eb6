#include "agent/uevent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/uevent_sender.h"

namespace {

using namespace std::chrono_literals;

using testing_support::UdevMessage;

TEST(ParseUdevMessage, ReadsActionPathAndProperties) {
  auto e = agent::ParseUdevMessage(UdevMessage({{"ACTION", "ADD"},
                                                {"DEVPATH", "/devices/usb1/1-2"},
                                                {"DEVICETYPE", "LP"},
                                                {"PRODUCT", "TM-T20 = x"}}));
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ(e->action, "add") << "the action is lower-cased";
  EXPECT_EQ(e->devpath, "/devices/usb1/1-2");
  EXPECT_EQ(e->env.at("DEVICETYPE"), "LP");
  EXPECT_EQ(e->env.at("PRODUCT"), "TM-T20 = x") << "only the first '=' separates";
}

TEST(ParseUdevMessage, RejectsWhatIsNotADeviceManagerEvent) {
  std::string truncated = UdevMessage({{"ACTION", "add"}});
  truncated.resize(20);
  std::string kernel_form = std::string("add@/devices/x\0ACTION=add\0", 26);
  std::string bad_offset = UdevMessage({{"ACTION", "add"}});
  bad_offset[16] = 0x7f;  // properties offset far past the end

  const std::map<std::string, std::string> cases = {
      {"too short", truncated},
      {"kernel message", kernel_form},
      {"bad magic", UdevMessage({{"ACTION", "add"}}, 0x12345678)},
      {"offset outside", bad_offset},
      {"unknown action", UdevMessage({{"ACTION", "explode"}})},
      {"no action", UdevMessage({{"DEVPATH", "/x"}})},
  };
  for (const auto& [name, msg] : cases) {
    EXPECT_FALSE(agent::ParseUdevMessage(msg).has_value()) << name;
  }
}

TEST(UdevMatcher, AgentRulesSearchAnywhereAndNeedTheProperty) {
  auto matcher = agent::getUdevMatcher();
  ASSERT_TRUE(matcher.has_value()) << matcher.error().text;
  ASSERT_EQ(matcher->rules().size(), 3u);

  struct Case {
    std::string action;
    std::map<std::string, std::string> env;
    bool matches;
  };
  const Case cases[] = {
      {"add", {{"DEVICETYPE", "HID"}}, true},
      {"add", {{"DEVICETYPE", "LP"}}, true},
      {"remove", {{"DEVICETYPE", "LP"}}, true},
      {"remove", {{"DEVICETYPE", "HID"}}, false},
      {"add", {{"DEVICETYPE", "LPX"}}, true},  // patterns are searches, not equality
      {"change", {{"DEVICETYPE", "LP"}}, false},
      {"add", {{"VENDORID", "0dd4"}}, false},  // property missing
      {"add", {{"DEVICETYPE", "lp"}}, false},  // case matters
  };
  for (const Case& c : cases) {
    agent::UeventEvent e{c.action, "/x", c.env};
    EXPECT_EQ(matcher->Matches(e), c.matches) << c.action << " " << c.env.begin()->second;
  }
}

TEST(UdevMatcher, BadRuleTextIsAnError) {
  auto m = agent::UdevMatcher::FromJson("{\"rules\": [");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text.rfind("wrong udev rule syntax, err: ", 0), 0u) << m.error().text;
}

// The monitor's thread is detached and may still be leaving Send when the
// test ends, so its queue outlives the test (never destroyed).
agent::HotplugQueue& MonitorQueue() {
  static auto* queues = new std::vector<std::unique_ptr<agent::HotplugQueue>>;
  return *queues->emplace_back(std::make_unique<agent::HotplugQueue>());
}

void SendOnGroup2(const std::string& message, uid_t uid) {
  ASSERT_NO_THROW(testing_support::SendUdevMessage(message, uid));
}

// The real socket: only the device manager (root) is believed, and only
// events the rules accept come out. Uses a device type no other test or agent
// listens for, since multicast reaches every listener on the machine.
TEST(UdevMonitor, DeliversRootEventsAndDropsForgedOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send on the uevent group";
  auto matcher = agent::UdevMatcher::FromJson(
      R"({"rules":[{"action":"add","env":{"DEVICETYPE":"^TILLNEXTEST$"}}]})");
  ASSERT_TRUE(matcher.has_value());
  agent::UeventConn conn;
  ASSERT_TRUE(conn.Connect().has_value());
  agent::HotplugQueue& queue = MonitorQueue();
  auto monitor = agent::UdevMonitor::Start(conn, queue, *matcher);

  const std::string id = std::to_string(::getpid());
  SendOnGroup2(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "TILLNEXTEST"}, {"SEQ", "forged"}}),
               65534);
  SendOnGroup2(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "OTHER"}, {"SEQ", id}}), 0);
  SendOnGroup2(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "TILLNEXTEST"}, {"SEQ", id}}), 0);

  auto item = queue.ReceiveFor(5s);
  ASSERT_TRUE(item.has_value()) << "the root event did not arrive";
  ASSERT_TRUE(std::holds_alternative<agent::UeventEvent>(*item));
  const auto& event = std::get<agent::UeventEvent>(*item);
  EXPECT_EQ(event.env.at("SEQ"), id) << "the forged or unmatched event came through";
  EXPECT_FALSE(queue.ReceiveFor(300ms).has_value());

  // A malformed message from root is reported and monitoring goes on.
  SendOnGroup2(UdevMessage({{"ACTION", "explode"}, {"DEVICETYPE", "TILLNEXTEST"}}), 0);
  auto err = queue.ReceiveFor(5s);
  ASSERT_TRUE(err.has_value());
  ASSERT_TRUE(std::holds_alternative<common::Error>(*err));
  EXPECT_EQ(std::get<common::Error>(*err).text.rfind("Unable to parse uevent, err: ", 0), 0u);

  // Closing the socket ends the monitor with its failure text.
  conn.Close();
  auto closed = queue.ReceiveFor(5s);
  ASSERT_TRUE(closed.has_value());
  ASSERT_TRUE(std::holds_alternative<common::Error>(*closed));
  EXPECT_EQ(std::get<common::Error>(*closed).text.rfind("Unable to check available uevent", 0), 0u);
}

// While the handler is busy the kernel keeps messages in the socket's receive
// queue; when that is full it drops them and says so once (ENOBUFS). The
// monitor hands that news on, once, and goes on reading.
TEST(UdevMonitor, ReportsLostEventsOnceAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send on the uevent group";
  auto matcher = agent::UdevMatcher::FromJson(
      R"({"rules":[{"action":"add","env":{"DEVICETYPE":"^TILLNEXOVERRUN$"}}]})");
  ASSERT_TRUE(matcher.has_value());
  agent::UeventConn conn;
  ASSERT_TRUE(conn.Connect().has_value());
  // The smallest queue the kernel allows, so that a few messages fill it.
  int smallest = 1;
  ASSERT_EQ(::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  agent::HotplugQueue& queue = MonitorQueue();
  auto monitor = agent::UdevMonitor::Start(conn, queue, *matcher);

  // Nobody takes from the queue yet: the monitor holds the first event and
  // the others pile up in the socket until the kernel drops them.
  const std::string id = std::to_string(::getpid());
  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    SendOnGroup2(UdevMessage({{"ACTION", "add"},
                              {"DEVICETYPE", "TILLNEXOVERRUN"},
                              {"SEQ", id + "-" + std::to_string(i)}}),
                 0);
  }
  int lost = 0;
  int events = 0;
  while (auto item = queue.ReceiveFor(1s)) {
    if (const auto* news = std::get_if<agent::UeventsLost>(&*item)) {
      ++lost;
      EXPECT_NE(news->text.find("o buffer space available"), std::string::npos) << news->text;
    } else if (std::holds_alternative<agent::UeventEvent>(*item)) {
      ++events;
    }
  }
  EXPECT_EQ(lost, 1) << "the overrun must be reported, once";
  EXPECT_GT(events, 0);
  EXPECT_LT(events, kSent) << "no message was dropped: the test did not overrun the socket";

  SendOnGroup2(UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "TILLNEXOVERRUN"}, {"SEQ", id + "-after"}}),
               0);
  auto after = queue.ReceiveFor(5s);
  ASSERT_TRUE(after.has_value()) << "monitoring did not go on after the overrun";
  ASSERT_TRUE(std::holds_alternative<agent::UeventEvent>(*after));
  EXPECT_EQ(std::get<agent::UeventEvent>(*after).env.at("SEQ"), id + "-after");

  // The monitor's last word before it ends, so that it is gone with the queue.
  conn.Close();
  std::optional<agent::HotplugItem> last;
  while ((last = queue.ReceiveFor(5s)) && !std::holds_alternative<common::Error>(*last)) {
  }
  ASSERT_TRUE(last.has_value());
}

}  // namespace
