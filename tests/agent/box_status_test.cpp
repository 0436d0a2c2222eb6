// The "in hand" mark of peripheral queues and what it keeps of a drawer.
#include "agent/box_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Whether the status could take the queue's mark right now.
bool Free(const std::string& queue) {
  std::unique_lock lock(agent::markOf(queue).inHand, std::try_to_lock);
  return lock.owns_lock();
}

// The mark is held exactly while the handler runs, and only a drawer's
// answer "open" or "closed" to "status" becomes its last known state.
TEST(QueueMark, HeldWhileHandledAndKeepsOnlyADrawersReadState) {
  const struct {
    std::string name;
    bool drawer;
    std::string request;
    std::string reply;
    std::optional<std::string> kept;
  } cases[] = {
      {"status closed", true, "status", "closed", "closed"},
      {"status open", true, "status", "open", "open"},
      {"status unread", true, "status", "", std::nullopt},
      {"open command", true, "open", "OK", std::nullopt},
      {"other text", true, "Status", "closed", std::nullopt},
      {"printer", false, "status", "closed", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string queue = "mark-test-" + std::to_string(++n);
    bool freeDuring = true;
    auto handler = agent::inHandWhileHandled(queue, c.drawer, [&](const rabbitmq::Request&) {
      freeDuring = Free(queue);
      return common::Reply{c.reply, std::nullopt, {}};
    });
    rabbitmq::Request request;
    request.Body = c.request;
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(handler(request).text, c.reply) << c.name;
    EXPECT_FALSE(freeDuring) << c.name << ": the mark was free while the request was handled";
    EXPECT_TRUE(Free(queue)) << c.name << ": the mark stayed taken";
    auto kept = agent::markOf(queue).LastDrawerState();
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.name;
    if (kept) {
      EXPECT_EQ(kept->state, *c.kept) << c.name;
      EXPECT_GE(kept->at, before - 1s) << c.name;
    }
  }
  // One mark per queue name, for the life of the process.
  EXPECT_EQ(&agent::markOf("mark-test-1"), &agent::markOf("mark-test-1"));
  EXPECT_NE(&agent::markOf("mark-test-1"), &agent::markOf("mark-test-2"));
}

TEST(UtcText, SecondsInUtcWithZ) {
  const struct {
    std::chrono::seconds since;
    std::string text;
  } cases[] = {
      {0s, "1970-01-01T00:00:00Z"},
      {std::chrono::seconds(1797501665), "2026-12-17T10:01:05Z"},
      {std::chrono::seconds(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::utcText(std::chrono::system_clock::time_point(c.since) + 999ms), c.text);
  }
}

}  // namespace
