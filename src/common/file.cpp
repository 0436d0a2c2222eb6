#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace common {

std::string FileErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text.append(" ").append(path).append(": ").append(reason);
  return text;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Close() {
  int fd = fd_;
  fd_ = -1;
  return fd >= 0 ? ::close(fd) : 0;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one
  // for ever. It changes nothing for the regular files that pass the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(FileErrorText("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fail(FileErrorText("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return Fail("read " + path + ": not a regular file");
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) return Fail(FileErrorText("read", path, EFBIG));

  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileErrorText("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since the check.
    if (content.size() > maxBytes) return Fail(FileErrorText("read", path, EFBIG));
  }
  return content;
}

}  // namespace common
