#include "support/uevent_sender.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

std::string UdevMessage(const std::map<std::string, std::string>& props, std::uint32_t magic) {
  std::string body;
  for (const auto& [k, v] : props) {
    body += k + "=" + v;
    body.push_back('\0');
  }
  // prefix[8], magic, header size, properties offset, properties length,
  // four filter words: 40 bytes.
  std::uint32_t header[10] = {};
  std::memcpy(header, "libudev", 8);
  header[2] = htonl(magic);
  header[3] = 40;
  header[4] = 40;
  header[5] = static_cast<std::uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(header), 40) + body;
}

void SendUdevMessage(const std::string& message, uid_t uid) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) throw std::runtime_error("netlink socket: " + std::string(std::strerror(errno)));
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_groups = 2;
  std::string copy = message;
  iovec iov{copy.data(), copy.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred cred{::getpid(), uid, ::getgid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  ssize_t n = ::sendmsg(fd, &msg, 0);
  int err = errno;
  ::close(fd);
  if (n < 0) throw std::runtime_error("netlink send: " + std::string(std::strerror(err)));
}

}  // namespace testing_support
