// The record of submitted print jobs: what it remembers across a restart,
// that it stays bounded, that a damaged or unusable file never stops it, and
// that a SIGKILL at any moment leaves a file it can read with every
// submission that was announced as stored.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "peripheral/job_record.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string Key(int n) { return fmt::format("{:032x}", n); }
std::string Title(int n) { return fmt::format("tillnex-{:016x}", n); }

std::size_t Lines(const fs::path& path) {
  const std::string text = ReadFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(JobRecord, RemembersEachKeysLatestStateAcrossAReopen) {
  TempDir dir;
  const fs::path file = dir / "print_jobs.log";
  {
    auto record = JobRecord::Open(file);
    EXPECT_TRUE(record->Submitting(Key(1), Title(1)));
    EXPECT_TRUE(record->Submitting(Key(2), Title(2)));
    record->Submitted(Key(2), Title(2), 17);
    EXPECT_TRUE(record->Submitting(Key(3), Title(3)));
    record->Submitted(Key(3), Title(3), 18);
    record->Finished(Key(3), Title(3), 18, true);
    EXPECT_TRUE(record->Submitting(Key(4), Title(4)));
    record->Submitted(Key(4), Title(4), 19);
    record->Finished(Key(4), Title(4), 19, false);
  }
  auto record = JobRecord::Open(file);
  struct Case {
    int key;
    int jobId;
    std::optional<bool> printed;
  } cases[] = {{1, 0, std::nullopt}, {2, 17, std::nullopt}, {3, 18, true}, {4, 19, false}};
  for (const Case& c : cases) {
    auto e = record->Find(Key(c.key));
    ASSERT_TRUE(e) << c.key;
    EXPECT_EQ(e->title, Title(c.key));
    EXPECT_EQ(e->jobId, c.jobId) << c.key;
    EXPECT_EQ(e->printed, c.printed) << c.key;
  }
  EXPECT_FALSE(record->Find(Key(5)));
  // Reopening rewrote the file with one line a key.
  EXPECT_EQ(Lines(file), 4u);
  // A submission that begins now will get a job id above every one known.
  ASSERT_TRUE(record->Submitting(Key(5), Title(5)));
  EXPECT_EQ(JobRecord::Open(file)->Find(Key(5))->after, 19);
}

TEST(JobRecord, KeepsTheNewestKeysAndAFileOfBoundedSize) {
  TempDir dir;
  const fs::path file = dir / "print_jobs.log";
  constexpr std::size_t kCapacity = 20;
  std::size_t mostLines = 0;
  {
    auto record = JobRecord::Open(file, kCapacity);
    for (int n = 1; n <= 200; ++n) {
      ASSERT_TRUE(record->Submitting(Key(n), Title(n)));
      record->Submitted(Key(n), Title(n), n);
      record->Finished(Key(n), Title(n), n, true);
      mostLines = std::max(mostLines, Lines(file));
      ASSERT_LE(record->Size(), kCapacity);
    }
    // A key written again counts as new.
    record->Finished(Key(181), Title(181), 181, false);
  }
  EXPECT_LE(mostLines, 3 * kCapacity + 3) << "the file grew past its bound";
  auto record = JobRecord::Open(file, kCapacity);
  EXPECT_EQ(record->Size(), kCapacity);
  EXPECT_FALSE(record->Find(Key(180)));
  for (int n = 181; n <= 200; ++n) ASSERT_TRUE(record->Find(Key(n))) << n;
  EXPECT_EQ(record->Find(Key(181))->printed, false);
  // One more key: the oldest one goes, not the one written last.
  ASSERT_TRUE(record->Submitting(Key(201), Title(201)));
  EXPECT_FALSE(record->Find(Key(182)));
  EXPECT_TRUE(record->Find(Key(181)));
}

// A line cut short by a crash is an append that was never relied upon: it is
// dropped quietly, and what came before it is kept.
TEST(JobRecord, ALastLineCutShortIsDropped) {
  TempDir dir;
  const fs::path file = dir / "print_jobs.log";
  WriteFile(file, fmt::format("S {} {} 0\nJ {} {} 7\nS {} til", Key(1), Title(1), Key(1), Title(1), Key(2)));
  logging::CaptureForTest log;
  auto record = JobRecord::Open(file);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{});
  EXPECT_EQ(record->Find(Key(1))->jobId, 7);
  EXPECT_FALSE(record->Find(Key(2)));
  EXPECT_FALSE(fs::exists(dir / "print_jobs.log.damaged"));
  ASSERT_TRUE(record->Submitting(Key(3), Title(3)));
  EXPECT_TRUE(JobRecord::Open(file)->Find(Key(3))) << "an append after the cut line was lost";
}

TEST(JobRecord, ADamagedFileIsSetAsideAndLoggedNeverFatal) {
  struct Case {
    std::string name;
    std::string content;
    std::string logged;
    std::size_t kept;  // entries still known
  } cases[] = {
      {"a foreign line", fmt::format("S {} {} 0\nhello world\nJ {} {} 9\n", Key(1), Title(1), Key(2), Title(2)),
       "is damaged at line 2", 2},
      {"binary junk", std::string("\x00\xff\x13garbage\n\x01\x02\n", 15), "is damaged at line 1", 0},
      {"a bad job id", fmt::format("J {} {} 0x12\n", Key(1), Title(1)), "is damaged at line 1", 0},
      {"an outcome that is no outcome", fmt::format("F {} {} 4 2\n", Key(1), Title(1)), "is damaged at line 1", 0},
      {"a key of the wrong size", fmt::format("S {}0 {} 0\n", Key(1), Title(1)), "is damaged at line 1", 0},
      {"a submission without its floor", fmt::format("S {} {}\n", Key(1), Title(1)), "is damaged at line 1", 0},
      {"far too large", std::string(8 << 20, 'x'), "is larger than", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "print_jobs.log";
    WriteFile(file, c.content);
    logging::CaptureForTest log;
    auto record = JobRecord::Open(file, 100);
    ASSERT_EQ(log.Messages().size(), 1u);
    EXPECT_NE(log.Messages()[0].find(c.logged), std::string::npos) << log.Messages()[0];
    EXPECT_NE(log.Messages()[0].find("set aside as " + file.string() + ".damaged"), std::string::npos)
        << log.Messages()[0];
    EXPECT_EQ(ReadFile(dir / "print_jobs.log.damaged"), c.content);
    EXPECT_EQ(record->Size(), c.kept);
    // The record works on, in a clean file.
    ASSERT_TRUE(record->Submitting(Key(7), Title(7)));
    logging::CaptureForTest again;
    EXPECT_TRUE(JobRecord::Open(file, 100)->Find(Key(7)));
    EXPECT_EQ(again.Messages(), std::vector<std::string>{});
  }
}

TEST(JobRecord, AFileThatCannotBeWrittenIsLoggedOnceAndTheRecordWorksInMemory) {
  // Root writes through permission bits: a path under a plain file fails
  // for everyone.
  TempDir dir;
  WriteFile(dir / "not-a-directory", "");
  const fs::path file = dir / "not-a-directory" / "print_jobs.log";
  logging::CaptureForTest log;
  auto record = JobRecord::Open(file);
  EXPECT_FALSE(record->Submitting(Key(1), Title(1)));
  record->Submitted(Key(1), Title(1), 3);
  EXPECT_FALSE(record->Submitting(Key(2), Title(2)));
  ASSERT_EQ(log.Messages().size(), 1u) << "one line for a record that cannot be written";
  EXPECT_NE(log.Messages()[0].find("may print twice"), std::string::npos) << log.Messages()[0];
  EXPECT_EQ(record->Find(Key(1))->jobId, 3);
  EXPECT_TRUE(record->Find(Key(2)));
}

// A writer killed at random moments while it announces submissions and the
// file is rewritten under it (a small capacity makes that frequent): every
// reopen finds a readable file holding every announcement the writer had
// confirmed before it died, among the newest keys.
TEST(JobRecord, SurvivesSigkillAtAnyMoment) {
  TempDir dir;
  const fs::path file = dir / "print_jobs.log";
  constexpr std::size_t kCapacity = 8;
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int next = 1;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int first = next;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      auto record = JobRecord::Open(file, kCapacity);
      for (int n = first;; ++n) {
        if (!record->Submitting(Key(n), Title(n))) ::_exit(3);
        record->Submitted(Key(n), Title(n), n);
        if (::write(pipeFds[1], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(4);
      }
    }
    ::close(pipeFds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    int confirmed = first - 1;
    for (int n; ::read(pipeFds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) confirmed = n;
    ::close(pipeFds[0]);

    logging::CaptureForTest log;
    auto record = JobRecord::Open(file, kCapacity);
    ASSERT_EQ(log.Messages(), std::vector<std::string>{}) << "the file was damaged";
    ASSERT_FALSE(fs::exists(dir / "print_jobs.log.damaged"));
    // The newest confirmed keys are all there (the unconfirmed one after
    // them may or may not be).
    for (int n = std::max(first, confirmed - static_cast<int>(kCapacity) + 2); n <= confirmed; ++n) {
      ASSERT_TRUE(record->Find(Key(n))) << "confirmed key " << n << " lost; last confirmed " << confirmed;
    }
    next = confirmed + 2;
  }
}

}  // namespace
}  // namespace peripheral
