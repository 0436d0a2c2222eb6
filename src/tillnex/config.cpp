#include "tillnex/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/log.h"
#include "tillnex/file_io.h"

namespace tillnex {
namespace {

std::string joinList(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(entries[i]);
  }
  return joined;
}

std::string configLines(const std::string& identifier, const std::string& activationCode,
                        const std::string& tillnexId, const std::string& connectionString,
                        const std::string& peripherals, const std::string& token) {
  return fmt::format(
      "TILLNEX_IDENTIFIER={}\nTILLNEX_ACTIVATION_CODE={}\nTILLNEX_TILLNEX_ID={}\n"
      "TILLNEX_CONNECTION_STRING={}\nTILLNEX_PERIPHERALS={}\nTILLNEX_TOKEN={}\n",
      identifier, activationCode, tillnexId, connectionString, peripherals, token);
}

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes a completed rename in the working directory durable.
common::Status syncWorkingDirectory() {
  UniqueFd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return common::Fail(fileErrorText("open", ".", errno));
  if (::fsync(dir.get()) != 0) return common::Fail(fileErrorText("sync", ".", errno));
  return {};
}

// Puts content into "tillnex.conf" by way of the temporary file. On failure
// the temporary file is removed and "tillnex.conf" is untouched.
common::Status replaceConfigFile(const std::string& content) {
  auto fail = [](const char* op, const char* path) {
    int err = errno;
    ::unlink(kConfigTempFile);
    return common::Fail(fileErrorText(op, path, err));
  };
  // Whatever a crash left under the temporary name goes first, so the file is
  // always made afresh by us (never a link followed to somewhere else).
  ::unlink(kConfigTempFile);
  UniqueFd temp(::open(kConfigTempFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp.valid()) return fail("open", kConfigTempFile);
  // Exactly 0600, whatever the umask.
  if (::fchmod(temp.get(), 0600) != 0) return fail("chmod", kConfigTempFile);
  if (!writeAll(temp.get(), content)) return fail("write", kConfigTempFile);
  if (::fsync(temp.get()) != 0) return fail("sync", kConfigTempFile);
  if (temp.Close() != 0) return fail("close", kConfigTempFile);
  if (::rename(kConfigTempFile, kConfigFile) != 0) return fail("rename", kConfigTempFile);
  return {};
}

}  // namespace

common::Status CreateConfig() {
  UniqueFd file(::open(kConfigFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) {
    std::string text = fileErrorText("open", kConfigFile, errno);
    logging::Print(text);
    return common::Fail(text);
  }
  std::string content = configLines("", "", "0", "", "", "");
  const char* failedOp = !writeAll(file.get(), content) ? "write" : ::fsync(file.get()) != 0 ? "sync" : nullptr;
  if (failedOp != nullptr) {
    // Not through the logger, and start-up goes on with what the file holds.
    std::printf("%s\n", fileErrorText(failedOp, kConfigFile, errno).c_str());
    std::fflush(stdout);
    return {};
  }
  file.Close();
  (void)syncWorkingDirectory();
  return {};
}

common::Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                           const std::string& tillnexId, const std::string& connectionString,
                           const std::vector<std::string>& peripherals, const std::string& token) {
  {
    // The file must exist and be writable; it is only ever replaced, never
    // created here. O_NONBLOCK keeps a stray FIFO from blocking the open.
    UniqueFd existing(::open(kConfigFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!existing.valid()) {
      std::string text = fileErrorText("open", kConfigFile, errno);
      logging::Print(text);
      return common::Fail(text);
    }
  }
  std::string content =
      configLines(deviceIdentifier, activationCode, tillnexId, connectionString, joinList(peripherals), token);
  if (auto replaced = replaceConfigFile(content); !replaced) {
    logging::Print(replaced.error().text);
    return replaced;
  }
  // The new content is in place; a failure to make the rename durable is
  // worth a line but the caller must still reload what the file now holds.
  if (auto synced = syncWorkingDirectory(); !synced) logging::Print(synced.error().text);
  return {};
}

}  // namespace tillnex
