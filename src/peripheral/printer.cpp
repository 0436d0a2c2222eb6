// The receipt printer: every piece of output is one spool file handed to the
// spooler's lpr for the queue named after the printer's USB ids.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "peripheral/peripheral.h"

namespace peripheral {
namespace {

using std::chrono_literals::operator""s;

// lpr only hands the file to the local scheduler; one that takes longer than
// this is stuck, and the job counts as failed.
constexpr auto kSpoolerBound = std::chrono::milliseconds(60s);

// How many taken spool-file names one print steps over before it gives up.
constexpr int kNameAttempts = 1000;

std::string errnoText(const char* what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

void removeFile(const std::string& fileName) {
  if (::unlink(fileName.c_str()) != 0) {
    logging::Print("unable to remove tmp print file");
    logging::Print(errnoText("remove", fileName));
  }
}

// The spool file of one Print call: created exclusively with mode 0600,
// closed and removed when the object goes away.
class SpoolFile {
 public:
  // The name is the time in milliseconds. Another print (in this process or
  // another) may hold that name already: then the next millisecond's name is
  // tried, so that two jobs started at once are both printed.
  static common::Result<SpoolFile> Create() {
    long long last = -1;
    for (int attempt = 0;; ++attempt) {
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
      if (ms <= last) ms = last + 1;
      last = ms;
      std::string path = fmt::format("/tmp/{}", ms);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return SpoolFile(fd, std::move(path));
      if (errno != EEXIST || attempt + 1 == kNameAttempts) {
        return common::Fail(errnoText("create", path));
      }
    }
  }

  SpoolFile(SpoolFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  SpoolFile& operator=(SpoolFile&&) = delete;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() {
    closeFd();
    if (!path_.empty()) removeFile(path_);
  }

  const std::string& path() const { return path_; }

  // Writes the whole payload and closes the file, so that every byte is in
  // it before the spooler reads it.
  common::Status WriteAllAndClose(std::string_view payload) {
    const char* p = payload.data();
    std::size_t left = payload.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::Fail(errnoText("write", path_));
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (closeFd() != 0) return common::Fail(errnoText("write", path_));
    return {};
  }

 private:
  SpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int closeFd() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

  int fd_;
  std::string path_;
};

// Two hexadecimal digits to a byte; nullopt for anything else.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

void printCommand(const Peripheral& p, std::string_view hex) {
  if (auto bytes = decodeHex(hex)) (void)p.Print(*bytes);
}

}  // namespace

common::Reply Peripheral::Print(std::string_view payload) const {
  if (!CanPrint) return common::Reply{"", common::Error{"unable to print to this peripheral"}, {}};
  const std::string printerName = fmt::format("{}-{}", VendorId, ProductId);

  auto file = SpoolFile::Create();
  if (!file) return common::Reply{"ERROR", file.error(), {}};
  if (auto written = file->WriteAllAndClose(payload); !written) {
    return common::Reply{"ERROR", written.error(), {}};
  }
  auto run = common::RunProcess({"lpr", "-P", printerName, file->path()},
                                common::ChildOutput::kDiscard, kSpoolerBound);
  if (!run) return common::Reply{"ERROR", run.error(), {}};
  if (run->exit_status != 0) {
    return common::Reply{
        "ERROR", common::Error{fmt::format("lpr -P {} exited with status {}", printerName,
                                           run->exit_status)},
        {}};
  }
  return common::Reply{"OK", std::nullopt, {}};
}

void Peripheral::InitPrint() const { printCommand(*this, "1B40"); }

void Peripheral::Feed(int lines) const {
  // ESC d takes one byte; a count outside 0-9 would not make a valid
  // command, so nothing is sent.
  if (lines < 0 || lines > 9) return;
  printCommand(*this, fmt::format("1B640{}", lines));
}

void Peripheral::SetFontSize(int size) const {
  const char* n = size == 2 ? "20" : size == 3 ? "30" : "10";
  printCommand(*this, fmt::format("1D21{}", n));
}

void Peripheral::CutPaper() const { printCommand(*this, "0A1B69"); }

void Peripheral::Println(std::string_view payload) const {
  (void)Print(payload);
  Feed(1);
}

void Peripheral::PrintActivationCode(std::string_view code) const {
  InitPrint();
  Feed(5);
  SetFontSize(1);
  Println("Aktiveringskode");
  SetFontSize(3);
  Println(code);
  Feed(8);
  CutPaper();
}

}  // namespace peripheral
