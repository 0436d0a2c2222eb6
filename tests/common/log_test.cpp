// What reaches a log line: outside text can neither forge a second line nor
// flood the log.
#include "common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogLine, ControlCharactersAreEscapedSoNoTextForgesALine) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain text", "plain text"},
      {"ends in a line feed\n", "ends in a line feed"},
      {"version\n2026/12/17 10:00:00 Shutting down Tillnex...",
       "version\\n2026/12/17 10:00:00 Shutting down Tillnex..."},
      {"a\rb", "a\\rb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"bell\a del\x7f", "bell\\x07 del\\x7f"},
      {"two line feeds at the end\n\n", "two line feeds at the end\\n"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // non-ASCII bytes pass unchanged
  };
  // Each case gets a fresh capture, so exactly one message must come from its single Print.
  for (const auto& c : cases) {
    logging::CaptureForTest log;
    logging::Print(c.text);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_EQ(log.Messages()[0], c.logged);
  }
}

// The cut keeps kMaxMessageBytes bytes and then names the size before cutting, here 3000000.
TEST(LogLine, AnOverlongMessageIsCutAndItsSizeNamed) {
  logging::CaptureForTest log;
  logging::Print(std::string(3'000'000, 'x'));
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0],
            std::string(logging::kMaxMessageBytes, 'x') + " ... (3000000 bytes)");
}

// By default, 100 bytes are kept whole and 101 are cut. Any longer text keeps its first bytes plus
// its full length in brackets.
TEST(LogLine, ExcerptKeepsTheFirstBytesOfALongText) {
  EXPECT_EQ(logging::Excerpt("short"), "short");
  EXPECT_EQ(logging::Excerpt(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(logging::Excerpt(std::string(101, 'a')), std::string(100, 'a') + " ... (101 bytes)");
  EXPECT_EQ(logging::Excerpt("abcdef", 3), "abc ... (6 bytes)");
}

}  // namespace
