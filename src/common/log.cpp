/*
 * Implements the single process-wide logger. Print turns each message into one escaped,
 * length-capped line with a local-time prefix, then, under the shared Logger mutex, either appends
 * it to a test capture buffer or writes it to standard error, standard output or the system log
 * socket. The Logger singleton holds the destination, the system-log connection and the capture
 * pointer, and every public function locks its mutex before touching them. ConnectSystemLog finds
 * a daemon socket, and WriteSystemLog reconnects once before falling back to standard error.
 * CaptureForTest swaps the capture pointer in and out.
 */
#include "common/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace logging {
namespace {

enum class Destination { kStandardError, kStandardOutput, kSystemLog };

// Keeps the socket path and type beside the descriptor so WriteSystemLog can reconnect the same
// way; fd is -1 while no socket is connected.
struct SystemLog {
  int fd = -1;
  int type = 0;
  std::string path;
  int priority = 0;
  std::string tag;
};

struct Logger {
  std::mutex mu;
  Destination destination = Destination::kStandardError;
  SystemLog syslog;
  // When set, Print stores each message here and writes nothing; only CaptureForTest sets or
  // clears it.
  std::vector<std::string>* capture = nullptr;
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log at exit
  return *logger;
}

// localtime_r fills a local tm instead of the shared static one of localtime. strftime returns 0
// when the text does not fit the 64 bytes, which gives an empty string; the formats passed here
// are far shorter.
std::string FormatTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// Returns a connected descriptor the caller owns, or -1. A path too long for sun_path is cut; the
// -1 and the zeroed struct keep it terminated.
int ConnectSocket(const std::string& path, int type) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A stuck log daemon must not stall every thread that logs.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of
// SIGPIPE, and the 1 s send timeout turns a stalled daemon into a failure, so the caller can
// reconnect or fall back.
bool SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Flushing after each line puts it out at once; callers hold the logger mutex, so lines from
// different threads never mix.
void WriteStream(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// One RFC 3164 entry as the local log socket takes it (no host name).
void WriteSystemLog(SystemLog& log, const std::string& line) {
  // With priority 14 and tag "agent" the entry starts "<14>", then month, space-padded day and
  // time, then " agent[<pid>]: ", followed by the whole logger line, date prefix and line feed
  // included.
  std::string entry = "<" + std::to_string(log.priority) + ">" + FormatTime("%b %e %H:%M:%S") +
                      " " + log.tag + "[" + std::to_string(::getpid()) + "]: " + line;
  if (log.fd >= 0 && SendAll(log.fd, entry)) return;
  // The daemon may have restarted: reconnect once.
  if (log.fd >= 0) ::close(log.fd);
  log.fd = ConnectSocket(log.path, log.type);
  if (log.fd >= 0 && SendAll(log.fd, entry)) return;
  // The system log is gone: keep the line on standard error.
  WriteStream(stderr, line);
}

}  // namespace

// Year/month/day, hours:minutes:seconds, then one blank.
std::string LinePrefix() { return FormatTime("%Y/%m/%d %H:%M:%S "); }

// Cuts by bytes: with max 5, "abcdefgh" becomes "abcde ... (8 bytes)". A multi-byte character may
// be split at the cut.
std::string Excerpt(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return fmt::format("{} ... ({} bytes)", text.substr(0, max), text.size());
}

namespace {

// The message as one line's text: cut to its limit, control characters
// escaped, without a line end.
std::string OneLine(std::string_view text) {
  // Only one trailing line feed is dropped: "a\n\n" ends up as "a\n" with that line feed written
  // escaped.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::size_t whole = text.size();
  // The cut comes before escaping, so the result may still be longer than kMaxMessageBytes when
  // escapes expand bytes to four characters.
  if (whole > kMaxMessageBytes) text = text.substr(0, kMaxMessageBytes);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // DEL is escaped too; bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (whole > kMaxMessageBytes) out += fmt::format(" ... ({} bytes)", whole);
  return out;
}

}  // namespace

void Print(std::string_view text) {
  // Building the line before taking the lock keeps the time spent under the mutex short.
  std::string message = OneLine(text);
  std::string line = LinePrefix();
  line.append(message);
  line.push_back('\n');

  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  // Captured messages carry neither the date prefix nor a line end.
  if (logger.capture != nullptr) {
    logger.capture->push_back(std::move(message));
    return;
  }
  switch (logger.destination) {
    case Destination::kStandardError:
      WriteStream(stderr, line);
      break;
    case Destination::kStandardOutput:
      WriteStream(stdout, line);
      break;
    case Destination::kSystemLog:
      WriteSystemLog(logger.syslog, line);
      break;
  }
}

void UseStandardError() {
  std::lock_guard lock(TheLogger().mu);
  TheLogger().destination = Destination::kStandardError;
}

void UseStandardOutput() {
  std::lock_guard lock(TheLogger().mu);
  TheLogger().destination = Destination::kStandardOutput;
}

// Six attempts at most: each of the three paths as a datagram socket, then each as a stream
// socket. The lock is taken only once a socket has connected, and a descriptor from an earlier
// call is closed before it is replaced.
bool ConnectSystemLog(int priority, std::string_view tag) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
      int fd = ConnectSocket(path, type);
      if (fd < 0) continue;
      Logger& logger = TheLogger();
      std::lock_guard lock(logger.mu);
      if (logger.syslog.fd >= 0) ::close(logger.syslog.fd);
      logger.syslog = SystemLog{fd, type, path, priority, std::string(tag)};
      logger.destination = Destination::kSystemLog;
      return true;
    }
  }
  return false;
}

namespace {
// A function-local static, so the buffer exists before the first CaptureForTest uses it.
std::vector<std::string>& CaptureBuffer() {
  static std::vector<std::string> buffer;
  return buffer;
}
}  // namespace

// Clearing under the lock drops messages left by an earlier capture.
CaptureForTest::CaptureForTest() {
  std::lock_guard lock(TheLogger().mu);
  CaptureBuffer().clear();
  TheLogger().capture = &CaptureBuffer();
}

// Print goes back to the destination that was chosen before the capture.
CaptureForTest::~CaptureForTest() {
  std::lock_guard lock(TheLogger().mu);
  TheLogger().capture = nullptr;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep logging.
std::vector<std::string> CaptureForTest::Messages() const {
  std::lock_guard lock(TheLogger().mu);
  return CaptureBuffer();
}

// Matches whole messages exactly, not substrings.
bool CaptureForTest::Contains(std::string_view message) const {
  for (const std::string& m : Messages()) {
    if (m == message) return true;
  }
  return false;
}

}  // namespace logging
