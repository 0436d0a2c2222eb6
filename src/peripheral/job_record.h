// What the agent remembers of the print jobs it handed to the spooler, so
// that a request the broker delivers again (after the agent was killed, or
// lost its broker connection, before it acknowledged the request) is answered
// from the job it already made instead of printing a second time.
//
// One entry per request key (see RequestKey in peripheral.h): the job's name
// at the spooler (a random tag made before the job is submitted), then its
// job id, then its outcome. The record is a file in the working directory
// with one line per change, appended; the line that announces a submission
// is on disk before the job goes to the spooler, so after a kill at any
// instruction the record either shows the submission or the job was never
// made. The newest `capacity` keys are kept: when the file has grown to a few
// times that many lines it is rewritten with just those (a new file renamed
// over the old one). A record file that cannot be read is set aside as
// "<file>.damaged" and logged, and the record starts afresh; a record that
// cannot be written is logged and the agent prints all the same (the
// record then protects only while the process lives). Nothing here is ever
// a reason to refuse a print.
//
// Safe for concurrent use: the handlers of several printer queues share one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/thread_annotations.h"

namespace peripheral {

class JobRecord {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;
  static constexpr const char* kDefaultFile = "print_jobs.log";

  // Opens (creating) the record file and reads what it holds. Never fails:
  // see the header comment for a file that is damaged or cannot be used.
  static std::shared_ptr<JobRecord> Open(const std::filesystem::path& path,
                                         std::size_t capacity = kDefaultCapacity);
  ~JobRecord();
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

  struct Entry {
    std::string title;  // the job's name at the spooler
    int jobId = 0;      // 0 until the spooler named the job
    std::optional<bool> printed;  // the outcome, once known
    // Before the job id is known: the highest job id the record knew when
    // the submission began (the job, if it was made, has a higher one).
    int after = 0;
  };

  // One request at a time per key within the process: a handler holds its
  // key from the look-up to the outcome, and a second handler of the same
  // key (a delivery of it to another consumer while the first still prints)
  // waits until the first let go, and then finds its outcome.
  class Hold {
   public:
    Hold(JobRecord& record, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    JobRecord& record_;
    std::string key_;
  };

  // The newest entry of the key, if it is still remembered.
  std::optional<Entry> Find(const std::string& key) const;

  // A submission under this key and job name is about to be made. On disk
  // (flushed to the device) when this returns; a false result means it could
  // not be stored durably (already logged).
  bool Submitting(const std::string& key, const std::string& title);
  // The spooler took the job.
  void Submitted(const std::string& key, const std::string& title, int jobId);
  // The job's outcome is known.
  void Finished(const std::string& key, const std::string& title, int jobId, bool printed);

  // How many keys are remembered; lines in the file now.
  std::size_t Size() const;
  std::size_t FileLines() const;

 private:
  JobRecord(std::filesystem::path path, std::size_t capacity);
  void load() REQUIRES(mu_);
  bool append(const std::string& line, bool sync) REQUIRES(mu_);
  void compact() REQUIRES(mu_);
  void put(const std::string& key, Entry entry) REQUIRES(mu_);

  const std::filesystem::path path_;
  const std::size_t capacity_;
  mutable common::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool broken_ GUARDED_BY(mu_) = false;  // writing failed once: logged, further failures quiet
  std::map<std::string, std::pair<std::uint64_t, Entry>> entries_ GUARDED_BY(mu_);
  std::deque<std::pair<std::uint64_t, std::string>> order_ GUARDED_BY(mu_);  // (sequence, key), oldest first
  std::uint64_t sequence_ GUARDED_BY(mu_) = 0;
  std::size_t lines_ GUARDED_BY(mu_) = 0;
  int highestJobId_ GUARDED_BY(mu_) = 0;

  std::mutex holdMu_;
  std::condition_variable released_;
  std::set<std::string> held_;  // guarded by holdMu_
};

}  // namespace peripheral
