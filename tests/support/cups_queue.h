// A raw print queue on the machine's CUPS scheduler for tests, whose device
// is the tillnex-capture backend (scripts/cups-capture-backend.sh, installed
// by scripts/test-services.sh start): every job it prints becomes a file of
// its own in a directory, so a test sees each job's bytes and their order.
//
// Queue names are machine-wide and other test runs use the scheduler at the
// same time: pick names no other test uses (for instance with the process
// id in them). For a name that cannot vary (a device on an emulated bus), the
// object holds a lock file under /tmp for as long as it lives, so two runs
// never use one name at once (the constructor waits for the lock).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

class CaptureQueue {
 public:
  // Creates (or takes over) the queue, enabled and accepting, with extra
  // lpadmin arguments (e.g. {"-o", "printer-error-policy=abort-job"}).
  explicit CaptureQueue(std::string name, const std::vector<std::string>& lpadminArgs = {});
  // Deletes the queue with its jobs.
  ~CaptureQueue();
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // Where the jobs land: one file a job, named after its job id (eight
  // digits).
  const std::filesystem::path& jobsDir() const { return jobs_; }

  // The bytes of every job printed so far, in job order.
  std::vector<std::string> Jobs() const;
  // Waits until at least `count` jobs have printed; their bytes.
  std::vector<std::string> WaitForJobs(std::size_t count, std::chrono::milliseconds timeout);

  // How the backend treats the next jobs: "" (print), "fail", "hang",
  // "delay <seconds>".
  void SetMode(const std::string& mode);

  // Jobs of this queue that the scheduler has not finished (pending, held,
  // printing), and all the jobs it knows of it, finished ones included.
  int UnfinishedJobs() const;
  int AllJobs() const;
  // Waits until no job of the queue is unfinished.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

  // The queue's state through the CUPS tools: "" on success, else the words.
  std::string Stop() const;     // cupsdisable
  std::string Start() const;    // cupsenable
  std::string Reject() const;   // cupsreject
  std::string Accept() const;   // cupsaccept
  std::string CancelAll() const;  // cancel -a

 private:
  std::string name_;
  TempDir dir_;
  std::filesystem::path jobs_;
  int lockFd_ = -1;
  std::string error_;
};

// Runs a program (standard error folded into standard output); the exit
// status and the output. For the CUPS tools in tests.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
