#include "tillnex/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/file.h"
#include "common/log.h"
#include "tillnex/dotenv.h"

namespace tillnex {
namespace {

using common::FileErrorText;
using common::UniqueFd;

// A piece of a value longer than this goes on lines of its own, so that no
// line comes near the reader's limit even with every byte escaped.
constexpr std::size_t kPieceBytes = 8192;

std::string joinList(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(entries[i]);
  }
  return joined;
}

// What the reader makes of these lines for the key, on its own.
bool readsBack(std::string_view key, const std::string& lines, std::string_view value) {
  auto parsed = ParseEnvText(lines);
  if (!parsed) return false;
  auto found = parsed->find(std::string(key));
  return found != parsed->end() && found->second == value;
}

std::string escaped(std::string_view text, bool backslashes) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '$' || (backslashes && c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The value on lines that each add a piece to what the key held on the line
// before: "K=" first, then "K=${K}<piece>" with every "$" escaped (an unquoted
// value keeps its backslashes except before "$"), "K=\"${K}   \"" for blanks
// at a piece's end (an unquoted value loses them) and "K=\"${K}#\"" for each
// "#". No piece line holds a "#" or a quote at either end, so the comment and
// quote rules never apply to it.
std::string pieceLines(std::string_view key, std::string_view value) {
  const std::string reference = fmt::format("${{{}}}", key);
  std::string lines = fmt::format("{}=\n", key);
  auto addPiece = [&](std::string_view piece) {
    std::size_t kept = piece.find_last_not_of(' ');
    std::string_view body = kept == std::string_view::npos ? std::string_view() : piece.substr(0, kept + 1);
    std::string_view blanks = piece.substr(body.size());
    if (!body.empty()) lines += fmt::format("{}={}{}\n", key, reference, escaped(body, false));
    if (!blanks.empty()) lines += fmt::format("{}=\"{}{}\"\n", key, reference, blanks);
  };
  std::size_t start = 0;
  while (true) {
    std::size_t hash = value.find('#', start);
    std::string_view segment = value.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    for (std::size_t at = 0; at < segment.size(); at += kPieceBytes) addPiece(segment.substr(at, kPieceBytes));
    if (hash == std::string_view::npos) break;
    lines += fmt::format("{}=\"{}#\"\n", key, reference);
    start = hash + 1;
  }
  return lines;
}

// The line (or lines) that store one value; see FormatConfig.
common::Result<std::string> valueLines(std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return common::Fail(fmt::format("cannot store {}: its value holds a line feed, a carriage return or a NUL byte",
                                    key));
  }
  if (value.size() < kPieceBytes) {
    const std::string candidates[] = {
        std::string(value),
        fmt::format("'{}'", value),
        fmt::format("\"{}\"", escaped(value, true)),
    };
    for (const std::string& candidate : candidates) {
      std::string line = fmt::format("{}={}\n", key, candidate);
      if (readsBack(key, line, value)) return line;
    }
  }
  return pieceLines(key, value);
}

// Writes all of data at the file's current offset; false with errno set.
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

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a completed rename in the directory durable.
common::Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return common::Fail(FileErrorText("open", dir, errno));
  if (::fsync(fd.get()) != 0) return common::Fail(FileErrorText("sync", dir, errno));
  return {};
}

// How a replacement by way of a temporary file ended.
enum class Replaced { kDone, kNotHere };

// Puts content in place of `target` by way of "<target>.tmp", with the owner,
// group and mode of `existing`. kNotHere when no temporary file can be made
// or given the old file's owner, or when the file cannot be renamed over
// (mounted on its own): the caller then rewrites in place. On every path but
// kDone the temporary file is gone and the target untouched.
common::Result<Replaced> replaceByRename(const std::string& target, const struct stat& existing,
                                         const std::string& content) {
  const std::string temp = target + kTempSuffix;
  auto fail = [&](const char* op, const std::string& path) -> common::Result<Replaced> {
    int err = errno;
    ::unlink(temp.c_str());
    return common::Fail(FileErrorText(op, path, err));
  };
  // Whatever a crash left under the temporary name goes first, so the file is
  // always made afresh by us (never a link followed to somewhere else).
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return Replaced::kNotHere;
    return fail("open", temp);
  }
  if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
    if (errno != EPERM) return fail("chown", temp);
    ::unlink(temp.c_str());
    return Replaced::kNotHere;
  }
  // After the chown, which may clear set-id bits; exactly the old mode,
  // whatever the umask.
  if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail("chmod", temp);
  if (!writeAll(fd.get(), content)) return fail("write", temp);
  if (::fsync(fd.get()) != 0) return fail("sync", temp);
  if (fd.Close() != 0) return fail("close", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    if (errno != EBUSY) return fail("rename", temp);
    ::unlink(temp.c_str());
    return Replaced::kNotHere;
  }
  return Replaced::kDone;
}

// Rewrites the open file from its start and cuts it to the new length.
common::Status rewriteInPlace(int fd, const std::string& path, const std::string& content) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return common::Fail(FileErrorText("seek", path, errno));
  if (!writeAll(fd, content)) return common::Fail(FileErrorText("write", path, errno));
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
    return common::Fail(FileErrorText("truncate", path, errno));
  }
  if (::fsync(fd) != 0) return common::Fail(FileErrorText("sync", path, errno));
  return {};
}

common::Status storeContent(const std::string& content) {
  // The file must exist and be writable; it is only ever replaced, never
  // created here. O_NONBLOCK keeps a stray FIFO from blocking the open.
  UniqueFd existing(::open(kConfigFile, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!existing.valid()) return common::Fail(FileErrorText("open", kConfigFile, errno));
  struct stat info {};
  if (::fstat(existing.get(), &info) != 0) return common::Fail(FileErrorText("stat", kConfigFile, errno));
  if (!S_ISREG(info.st_mode)) return common::Fail(fmt::format("write {}: not a regular file", kConfigFile));

  // Through a symbolic link the link's target is replaced, in its own
  // directory, and the link stays.
  std::string target = kConfigFile;
  struct stat link {};
  if (::lstat(kConfigFile, &link) == 0 && S_ISLNK(link.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(kConfigFile, resolved) == nullptr) {
      return common::Fail(FileErrorText("resolve", kConfigFile, errno));
    }
    target = resolved;
  }

  auto replaced = replaceByRename(target, info, content);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced == Replaced::kDone) {
    // The new content is in place; a failure to make the rename durable is
    // worth a line but the caller must still reload what the file now holds.
    if (auto synced = syncDirectory(directoryOf(target)); !synced) logging::Print(synced.error().text);
    return {};
  }
  return rewriteInPlace(existing.get(), target, content);
}

}  // namespace

common::Status CreateConfig() {
  UniqueFd file(::open(kConfigFile, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) {
    std::string text = FileErrorText("open", kConfigFile, errno);
    logging::Print(text);
    return common::Fail(text);
  }
  const std::string content = *FormatConfig("", "", "0", "", {}, "");
  const char* failedOp = !writeAll(file.get(), content) ? "write" : ::fsync(file.get()) != 0 ? "sync" : nullptr;
  if (failedOp != nullptr) {
    std::string text = FileErrorText(failedOp, kConfigFile, errno);
    logging::Print(text);
    // Whatever part of it did reach the file would stop every later start at
    // the binding; without it the next start begins afresh.
    ::unlink(kConfigFile);
    return common::Fail(text);
  }
  file.Close();
  (void)syncDirectory(directoryOf(kConfigFile));
  return {};
}

common::Result<std::string> FormatConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                                         const std::string& tillnexId, const std::string& connectionString,
                                         const std::vector<std::string>& peripherals, const std::string& token) {
  const std::pair<const char*, std::string> values[] = {
      {"TILLNEX_IDENTIFIER", deviceIdentifier},
      {"TILLNEX_ACTIVATION_CODE", activationCode},
      {"TILLNEX_TILLNEX_ID", tillnexId},
      {"TILLNEX_CONNECTION_STRING", connectionString},
      {"TILLNEX_PERIPHERALS", joinList(peripherals)},
      {"TILLNEX_TOKEN", token},
  };
  std::string content;
  for (const auto& [key, value] : values) {
    auto lines = valueLines(key, value);
    if (!lines) return std::unexpected(lines.error());
    content += *lines;
  }
  if (content.size() > common::kMaxReadBytes) {
    return common::Fail(fmt::format("cannot store the values: {} would hold {} bytes, more than the {} it may hold",
                                    kConfigFile, content.size(), common::kMaxReadBytes));
  }
  // Each key's lines were checked on their own; the file as a whole must give
  // back every value too.
  auto parsed = ParseEnvText(content);
  for (const auto& [key, value] : values) {
    auto found = parsed ? parsed->find(key) : EnvMap::const_iterator();
    if (!parsed || found == parsed->end() || found->second != value) {
      return common::Fail(fmt::format("cannot store {}", key));
    }
  }
  return content;
}

common::Status WriteConfig(const std::string& deviceIdentifier, const std::string& activationCode,
                           const std::string& tillnexId, const std::string& connectionString,
                           const std::vector<std::string>& peripherals, const std::string& token) {
  auto content = FormatConfig(deviceIdentifier, activationCode, tillnexId, connectionString, peripherals, token);
  common::Status stored = content ? storeContent(*content) : std::unexpected(content.error());
  if (!stored) logging::Print(stored.error().text);
  return stored;
}

}  // namespace tillnex
