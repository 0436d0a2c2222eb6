// The process's one logger.
//
// Every message becomes one line: the local date and time
// ("2006/01/02 15:04:05" form), a blank, the text, and a line feed unless the
// text already ends in one. There are no levels. The destination is standard
// error until start-up chooses another; it is one of standard error, standard
// output, or the local system log. Safe to call from any thread; lines never
// interleave.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logging {

// Logs one message. Control characters inside the text (a line feed at its
// very end excepted) are written escaped ("\n", "\r", "\t", "\xNN"), so no
// text can end a line early and forge the next one, and a message longer than
// kMaxMessageBytes is cut there with its full size noted.
void Print(std::string_view text);

inline constexpr std::size_t kMaxMessageBytes = 4096;

// The first `max` bytes of an outside text (a request, a name a device or a
// peer gave), with " ... (<n> bytes)" added when it was longer. Use it
// wherever such a text goes into a log line.
std::string Excerpt(std::string_view text, std::size_t max = 100);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

void UseStandardError();
void UseStandardOutput();

// Connects to the local system log daemon's socket ("/dev/log",
// "/var/run/syslog" or "/var/run/log"; datagram first, then stream). On
// success every later line goes there as one RFC 3164 entry:
// "<priority>Mmm dd hh:mm:ss tag[pid]: " followed by the logger's line.
// Returns false, and leaves the destination unchanged, when no socket answers.
bool ConnectSystemLog(int priority, std::string_view tag);

// The date-and-time prefix for the current local time, blank included.
std::string LinePrefix();

// Collects the messages (without the date prefix) logged while it lives,
// instead of writing them anywhere. For tests; one at a time.
class CaptureForTest {
 public:
  CaptureForTest();
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;

  // The messages so far, each without its trailing line feed.
  std::vector<std::string> Messages() const;
  bool Contains(std::string_view message) const;
};

}  // namespace logging
