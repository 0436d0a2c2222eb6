// Small file helpers shared by the modules: an owned descriptor, the error
// text of a failed file-system call, and the bounded reader of the files an
// operator puts in the working directory (".env", "tillnex.conf",
// "allowed_peripherals.txt").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Error text of a failed file-system call, in the form the log shows:
// "<op> <path>: <reason>", the reason being strerror's text with a lower-case
// first letter ("open tillnex.conf: no such file or directory").
std::string FileErrorText(std::string_view op, std::string_view path, int err);

// Owns one file descriptor and closes it when it goes (or on Close).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; returns close's result (0, or -1 with errno set).
  int Close();

 private:
  int fd_;
};

// Largest file ReadRegularFile takes by default: far above any real
// configuration file or allow-list, low enough that a stray huge file cannot
// exhaust the box's memory.
inline constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

// The whole content of a regular file of at most maxBytes. Never blocks on
// the open: a FIFO, a device or a directory is refused with "read <path>: not
// a regular file" instead of being waited on. Other errors name the call and
// the path ("open .env: no such file or directory", "read x: file too
// large").
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes = kMaxReadBytes);

}  // namespace common
