/*
 * Reads device-manager hot-plug messages from a netlink socket, parses them into events, filters
 * them with a JSON rule set and hands the results to the queue. UeventConn owns the socket and a
 * wake eventfd. Connect must finish before UdevMonitor::Start, because Run reads both descriptors
 * once when it begins. The monitor's detached thread polls the socket, its own stop eventfd and
 * the wake eventfd, so either Stop or Close ends it. Each message must arrive whole, from root and
 * by multicast before ParseUdevMessage and UdevMatcher::Matches decide whether it is sent.
 */
#include "agent/uevent.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace agent {
namespace {

// The device manager's message header, in the layout its library uses.
struct UdevHeader {
  char prefix[8];  // "libudev\0"
  std::uint32_t magic;  // network byte order
  std::uint32_t header_size;
  // Byte offset of the property block from the start of the whole message, header included.
  std::uint32_t properties_off;
  std::uint32_t properties_len;
  std::uint32_t filter_subsystem_hash;
  std::uint32_t filter_devtype_hash;
  std::uint32_t filter_tag_bloom_hi;
  std::uint32_t filter_tag_bloom_lo;
};
// Compared with the header's magic after ntohl converts it to host order.
constexpr std::uint32_t kUdevMagic = 0xfeedcafe;
constexpr int kUdevGroup = 2;
// Size of the receive buffer; a longer message sets MSG_TRUNC and is reported and skipped, never
// parsed in part.
constexpr std::size_t kMaxMessage = 1 << 16;

// The only actions ParseUdevMessage accepts; any other ACTION, or none at all, makes the message a
// parse failure.
constexpr std::array<std::string_view, 8> kActions = {"add",    "remove",  "change", "move",
                                                      "online", "offline", "bind",   "unbind"};

// Each env value is a regex searched unanchored, so "HID" also matches a DEVICETYPE that only
// contains those letters.
constexpr std::string_view kRules = R"({"rules":[
  {"action":"add","env":{"DEVICETYPE":"HID"}},
  {"action":"add","env":{"DEVICETYPE":"LP"}},
  {"action":"remove","env":{"DEVICETYPE":"LP"}}
]})";

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lower-cases the first letter so the text reads well after "err: ", e.g. "No such file or
  // directory" becomes "no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

common::Result<UeventEvent> ParseUdevMessage(std::string_view message) {
  if (message.size() < sizeof(UdevHeader)) {
    return common::Fail("message of " + std::to_string(message.size()) + " bytes is too short");
  }
  UdevHeader header;
  // Copied into a local so the fields are read without depending on the buffer's alignment.
  std::memcpy(&header, message.data(), sizeof header);
  if (std::memcmp(header.prefix, "libudev", 8) != 0) {
    return common::Fail("message is not from the device manager (no libudev header)");
  }
  if (ntohl(header.magic) != kUdevMagic) {
    return common::Fail("wrong magic in libudev header");
  }
  std::size_t off = header.properties_off;
  std::size_t len = header.properties_len;
  // The off > size test comes first so that size - off cannot wrap around; with a 100-byte message
  // and off 40, a len of 60 passes and 61 fails.
  if (off < sizeof(UdevHeader) || off > message.size() || len > message.size() - off) {
    return common::Fail("property offset or length outside the message");
  }

  UeventEvent event;
  std::string_view props = message.substr(off, len);
  while (!props.empty()) {
    std::size_t end = props.find('\0');
    std::string_view pair = props.substr(0, end);
    // A last pair with no closing NUL gives npos, which empties props and ends the loop.
    props = end == std::string_view::npos ? std::string_view() : props.substr(end + 1);
    // Doubled NULs, or a trailing NUL, yield empty pairs that are skipped.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return common::Fail("malformed property \"" + std::string(pair) + "\"");
    }
    // When a key appears twice, the later value overwrites the earlier one.
    event.env[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }

  // A message without ACTION gives the empty string, which is not in kActions and fails below as
  // an unknown action.
  std::string action = event.env.count("ACTION") != 0 ? event.env["ACTION"] : "";
  std::transform(action.begin(), action.end(), action.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return common::Fail("unknown action \"" + action + "\"");
  }
  event.action = action;
  // devpath stays empty when the message carries no DEVPATH.
  if (auto it = event.env.find("DEVPATH"); it != event.env.end()) event.devpath = it->second;
  return event;
}

common::Result<UdevMatcher> UdevMatcher::FromJson(std::string_view json_text) {
  UdevMatcher matcher;
  try {
    nlohmann::json doc = nlohmann::json::parse(json_text);
    // at throws when "rules" is missing, and the catch below turns that into a syntax error.
    for (const nlohmann::json& r : doc.at("rules")) {
      Rule rule;
      // A rule whose action is absent or null leaves action empty and so accepts every action.
      if (r.contains("action") && !r.at("action").is_null()) {
        rule.action_text = r.at("action").get<std::string>();
        rule.action.emplace(rule.action_text);
      }
      if (r.contains("env")) {
        for (const auto& [key, value] : r.at("env").items()) {
          // get throws on a non-string value and the regex constructor throws on a bad pattern;
          // both land in the catch below.
          std::string pattern = value.get<std::string>();
          rule.env.emplace_back(key, std::regex(pattern));
          rule.env_text.emplace_back(key, pattern);
        }
      }
      matcher.rules_.push_back(std::move(rule));
    }
  } catch (const std::exception& e) {
    return common::Fail(std::string("wrong udev rule syntax, err: ") + e.what());
  }
  return matcher;
}

bool UdevMatcher::Matches(const UeventEvent& event) const {
  for (const Rule& rule : rules_) {
    // A rule with neither an action nor env patterns matches every event.
    if (rule.action && !std::regex_search(event.action, *rule.action)) continue;
    bool all = true;
    for (const auto& [key, pattern] : rule.env) {
      auto it = event.env.find(key);
      if (it == event.env.end() || !std::regex_search(it->second, pattern)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  // Reached when no rule matches, and also at once for an empty rule set.
  return false;
}

common::Result<UdevMatcher> getUdevMatcher() { return UdevMatcher::FromJson(kRules); }

// Close wakes any monitor and closes the socket; the eventfd is closed only here, since Connect
// keeps one for the object's whole life.
UeventConn::~UeventConn() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

common::Status UeventConn::Connect() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return common::Fail("socket: " + ErrnoText(errno));
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail("setsockopt SO_PASSCRED: " + ErrnoText(err));
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = kUdevGroup;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail("bind: " + ErrnoText(err));
  }
  // The eventfd is made once and kept across reconnects.
  if (wake_fd_.load() < 0) wake_fd_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The socket is published only after bind succeeds, so Close never sees a half-set-up
  // descriptor.
  fd_.store(fd);
  return {};
}

// Nothing ever reads the eventfd, so after one write it stays readable and any monitor polling it
// ends.
void UeventConn::Close() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // exchange hands the descriptor to exactly one caller, so Close racing Close or the destructor
  // closes it once.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<UdevMonitor> UdevMonitor::Start(UeventConn& conn, HotplugQueue& queue,
                                                UdevMatcher matcher) {
  std::unique_ptr<UdevMonitor> monitor(new UdevMonitor);
  // Stop writes to this eventfd; Run only polls it and never reads it back.
  monitor->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  monitor->thread_ = std::thread(&UdevMonitor::Run, monitor.get(), std::ref(conn), std::ref(queue),
                                 std::move(matcher));
  // The monitor may be blocked handing an event over when it is stopped; it
  // never blocks the stopping thread.
  monitor->thread_.detach();
  return monitor;
}

UdevMonitor::~UdevMonitor() { Stop(); }

void UdevMonitor::Stop() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
}

void UdevMonitor::Run(UeventConn& conn, HotplugQueue& queue, UdevMatcher matcher) {
  // Read once: Run keeps polling these numbers, and the POLLNVAL check below catches a socket
  // closed meanwhile.
  const int sock = conn.fd_;
  const int wake = conn.wake_fd_;
  const int stop = stop_fd_;
  std::vector<char> buf(kMaxMessage);
  for (;;) {
    pollfd fds[3] = {{sock, POLLIN, 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
    // No timeout: the loop wakes only for data, an error, Stop or Close.
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      queue.Send(common::Error{"Unable to check available uevent, err: " + ErrnoText(errno)});
      return;
    }
    // Stop is tested before the wake descriptor, so a stopped monitor ends without reporting
    // anything, while Close ends it with an error item.
    if ((fds[1].revents & POLLIN) != 0) return;  // stopped
    if ((fds[2].revents & POLLIN) != 0 || (fds[0].revents & POLLNVAL) != 0) {
      queue.Send(common::Error{"Unable to check available uevent, err: use of closed file"});
      return;
    }
    // Errors and hang-ups also go on to recvmsg, which then reports them through errno.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT turns a readiness that has already gone away into EAGAIN instead of a blocking
    // read.
    ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ENOBUFS) {
        // The kernel reports each overrun once; the socket stays usable.
        queue.Send(UeventsLost{"Unable to read uevent, err: " + ErrnoText(ENOBUFS)});
        continue;
      }
      queue.Send(common::Error{"Unable to read uevent, err: " + ErrnoText(errno)});
      return;
    }
    // The rest of the message was discarded by the kernel; the loop goes on with the next one.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      queue.Send(common::Error{"Unable to parse uevent, err: message larger than " +
                               std::to_string(kMaxMessage) + " bytes"});
      continue;
    }

    // Accept only multicast messages that the kernel vouches came from root.
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      }
    }
    // nl_groups of zero means a unicast message, not the device manager's multicast republication.
    if (cred == nullptr || cred->uid != 0 || from.nl_groups == 0) continue;

    auto event = ParseUdevMessage(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    if (!event) {
      queue.Send(common::Error{"Unable to parse uevent, err: " + event.error().text});
      continue;
    }
    // Events the rules reject are dropped without any item being sent.
    if (!matcher.Matches(*event)) continue;
    // With the unbuffered queue this is where the thread waits for the handler.
    queue.Send(std::move(*event));
  }
}

}  // namespace agent
