// The record of submitted print jobs: an append-only file of short lines,
//   S <key> <title> <after>         about to submit (flushed before the job goes out);
//                                   the job will have an id above <after>
//   J <key> <title> <job id>        the spooler took it
//   F <key> <title> <job id> <0|1>  its outcome (1: printed)
// the last line of a key being what is known of it.
#include "peripheral/job_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/log.h"

namespace peripheral {
namespace {

namespace fs = std::filesystem;

bool isHex(std::string_view s, std::size_t size) {
  return s.size() == size &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validKey(std::string_view key) { return isHex(key, 32); }
bool validTitle(std::string_view title) {
  return title.starts_with("tillnex-") && isHex(title.substr(8), 16);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// A job id (positive) or, with `zero`, also 0; decimal without leading zeros.
std::optional<int> number(std::string_view text, bool zero = false) {
  if (zero && text == "0") return 0;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || text.front() == '0') return std::nullopt;
  return value;
}

// One line of the file: the key and what it says of the key's job.
std::optional<std::pair<std::string, JobRecord::Entry>> parseLine(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  if (f.size() < 3 || f[0].size() != 1 || !validKey(f[1]) || !validTitle(f[2])) return std::nullopt;
  JobRecord::Entry e;
  e.title = std::string(f[2]);
  switch (f[0][0]) {
    case 'S': {
      if (f.size() != 4) return std::nullopt;
      auto after = number(f[3], /*zero=*/true);
      if (!after) return std::nullopt;
      e.after = *after;
      break;
    }
    case 'J':
    case 'F': {
      if (f.size() != (f[0][0] == 'J' ? 4u : 5u)) return std::nullopt;
      auto id = number(f[3]);
      if (!id) return std::nullopt;
      e.jobId = *id;
      if (f[0][0] == 'F') {
        if (f[4] != "0" && f[4] != "1") return std::nullopt;
        e.printed = f[4] == "1";
      }
      break;
    }
    default:
      return std::nullopt;
  }
  return std::make_pair(std::string(f[1]), e);
}

std::string lineFor(const std::string& key, const JobRecord::Entry& e) {
  if (e.printed) return fmt::format("F {} {} {} {}\n", key, e.title, e.jobId, *e.printed ? 1 : 0);
  if (e.jobId > 0) return fmt::format("J {} {} {}\n", key, e.title, e.jobId);
  return fmt::format("S {} {} {}\n", key, e.title, e.after);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

JobRecord::JobRecord(fs::path path, std::size_t capacity)
    : path_(std::move(path)), capacity_(std::max<std::size_t>(capacity, 1)) {}

JobRecord::~JobRecord() {
  common::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<JobRecord> JobRecord::Open(const fs::path& path, std::size_t capacity) {
  std::shared_ptr<JobRecord> record(new JobRecord(path, capacity));
  common::MutexLock lock(record->mu_);
  record->load();
  record->compact();
  return record;
}

void JobRecord::load() {
  const std::string name = path_.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      logging::Printf("print record {}: {}; a request delivered again after a restart may print twice", name,
                      errnoText());
      broken_ = true;  // the rewrite that follows fails the same way: one line is enough
    }
    return;
  }
  // A file far larger than the record ever grows is not read at all.
  const std::size_t limit = (3 * capacity_ + 64) * 128;
  std::string text;
  bool tooLarge = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      tooLarge = true;
      break;
    }
  }
  ::close(fd);

  std::size_t bad = 0;  // the first line that is not a record line (1-based)
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (!tooLarge && pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without its line feed is an append cut short by a crash:
    // it was never relied on, so it is dropped.
    if (nl == std::string::npos) break;
    ++lineNo;
    auto parsed = parseLine(std::string_view(text).substr(pos, nl - pos));
    if (parsed) {
      put(parsed->first, parsed->second);
    } else if (bad == 0) {
      bad = lineNo;
    }
    pos = nl + 1;
  }
  if (!tooLarge && bad == 0) return;

  const std::string aside = name + ".damaged";
  std::error_code ec;
  fs::rename(path_, aside, ec);
  const std::string what =
      tooLarge ? fmt::format("is larger than {} bytes", limit) : fmt::format("is damaged at line {}", bad);
  if (ec) {
    logging::Printf("print record {} {}; it could not be set aside: {}", name, what, ec.message());
  } else {
    logging::Printf("print record {} {}; set aside as {}, {} entries kept", name, what, aside, entries_.size());
  }
}

// Writes the remembered entries, oldest first, to a new file that replaces
// the old one whole, and appends to it from then on.
void JobRecord::compact() {
  const std::string name = path_.string();
  const std::string temp = name + ".tmp";
  std::vector<std::pair<std::uint64_t, std::string>> live;
  for (const auto& [key, value] : entries_) live.emplace_back(value.first, key);
  std::sort(live.begin(), live.end());
  std::string text;
  for (const auto& [seq, key] : live) text += lineFor(key, entries_.at(key).second);
  order_.assign(live.begin(), live.end());

  auto fail = [&](const std::string& step) {
    if (!broken_) {
      logging::Printf("print record {}: {}: {}; a request delivered again after a restart may print twice", name,
                      step, errnoText());
    }
    broken_ = true;
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + temp);
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    fail("write " + temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return;
  }
  ::close(fd);
  if (::rename(temp.c_str(), name.c_str()) != 0) {
    fail("rename " + temp);
    ::unlink(temp.c_str());
    return;
  }
  // The rename itself reaches the disk with the directory.
  const std::string dir = path_.has_parent_path() ? path_.parent_path().string() : ".";
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return fail("open " + name);
  lines_ = live.size();
  broken_ = false;
}

bool JobRecord::append(const std::string& line, bool sync) {
  if (fd_ < 0) return false;
  if (!writeAll(fd_, line) || (sync && ::fdatasync(fd_) != 0)) {
    if (!broken_) {
      logging::Printf("print record {}: {}; a request delivered again after a restart may print twice",
                      path_.string(), errnoText());
    }
    broken_ = true;
    return false;
  }
  ++lines_;
  if (lines_ > 3 * capacity_) compact();
  return true;
}

void JobRecord::put(const std::string& key, Entry entry) {
  highestJobId_ = std::max({highestJobId_, entry.jobId, entry.after});
  const std::uint64_t seq = ++sequence_;
  entries_[key] = {seq, std::move(entry)};
  order_.emplace_back(seq, key);
  while (entries_.size() > capacity_ && !order_.empty()) {
    auto [oldSeq, oldKey] = order_.front();
    order_.pop_front();
    auto it = entries_.find(oldKey);
    if (it != entries_.end() && it->second.first == oldSeq) entries_.erase(it);
  }
  // Keys written again leave stale places behind; drop them now and then.
  if (order_.size() > 4 * capacity_) {
    std::erase_if(order_, [&](const auto& p) {
      auto it = entries_.find(p.second);
      return it == entries_.end() || it->second.first != p.first;
    });
  }
}

JobRecord::Hold::Hold(JobRecord& record, std::string key) : record_(record), key_(std::move(key)) {
  std::unique_lock lock(record_.holdMu_);
  record_.released_.wait(lock, [&] { return !record_.held_.contains(key_); });
  record_.held_.insert(key_);
}

JobRecord::Hold::~Hold() {
  {
    std::lock_guard lock(record_.holdMu_);
    record_.held_.erase(key_);
  }
  record_.released_.notify_all();
}

std::optional<JobRecord::Entry> JobRecord::Find(const std::string& key) const {
  common::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

bool JobRecord::Submitting(const std::string& key, const std::string& title) {
  common::MutexLock lock(mu_);
  Entry e{title, 0, std::nullopt, highestJobId_};
  const std::string line = lineFor(key, e);
  put(key, std::move(e));
  return append(line, /*sync=*/true);
}

void JobRecord::Submitted(const std::string& key, const std::string& title, int id) {
  common::MutexLock lock(mu_);
  Entry e{title, id, std::nullopt, 0};
  const std::string line = lineFor(key, e);
  put(key, std::move(e));
  // Not flushed: lost with a crash of the machine, the submission line
  // remains and the job is found again by its name.
  (void)append(line, /*sync=*/false);
}

void JobRecord::Finished(const std::string& key, const std::string& title, int id, bool printed) {
  common::MutexLock lock(mu_);
  Entry e{title, id, printed, 0};
  const std::string line = lineFor(key, e);
  put(key, std::move(e));
  (void)append(line, /*sync=*/false);
}

std::size_t JobRecord::Size() const {
  common::MutexLock lock(mu_);
  return entries_.size();
}

std::size_t JobRecord::FileLines() const {
  common::MutexLock lock(mu_);
  return lines_;
}

}  // namespace peripheral
