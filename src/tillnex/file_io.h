// Small helpers for the configuration store's file handling.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace tillnex {

// Error text of a failed file-system call, in the form the log shows:
// "<op> <path>: <reason>", the reason being strerror's text with a lower-case
// first letter ("open tillnex.conf: no such file or directory").
inline std::string fileErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text.append(" ").append(path).append(": ").append(reason);
  return text;
}

// Owns one file descriptor and closes it when it goes (or on Close).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; returns close's result (0, or -1 with errno set).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace tillnex
