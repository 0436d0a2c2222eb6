// Printing through a stand-in lpr (fixtures/bin/lpr) that records every call:
// the exact jobs, the spool file's bytes, name and mode, and the clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "peripheral/peripheral.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;

struct Job {
  std::vector<std::string> args;
  std::string bytes;
  std::string mode;
};

// Each int is cast to char, so zero bytes and values above 0x7F survive; for example, {0x1B, 0x40}
// yields a two-byte string that a C-string literal could not hold with an embedded zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Wall-clock milliseconds since the epoch, the scale the tests compare spool-file names against: a
// name must fall between a reading taken before a print and one taken after it.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Spool-file names under /tmp whose time lies in [from, to].
std::set<std::string> SpoolFilesBetween(long long from, long long to) {
  std::set<std::string> names;
  static const std::regex digits("[0-9]+");
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string name = e.path().filename().string();
    // Names of more than 18 digits are skipped, so std::stoll never sees a value beyond the
    // 19-digit range of long long and cannot throw.
    if (!std::regex_match(name, digits) || name.size() > 18) continue;
    long long t = std::stoll(name);
    if (t >= from && t <= to) names.insert(name);
  }
  return names;
}

// The calls that the stand-in lpr recorded in dir, in order.
std::vector<Job> RecordedJobs(const fs::path& dir) {
  std::vector<Job> jobs;
  for (int n = 0;; ++n) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "%03d", n);
    const fs::path args = dir / (std::string(stem) + ".args");
    if (!fs::exists(args)) break;
    Job job;
    const std::string text = ReadFile(args);
    // The .args file holds one argument per line, so each newline-terminated line becomes one
    // entry of args.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t nl = text.find('\n', pos);
      job.args.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    job.bytes = ReadFile(dir / (std::string(stem) + ".job"));
    job.mode = ReadFile(dir / (std::string(stem) + ".mode"));
    jobs.push_back(job);
  }
  return jobs;
}

std::vector<std::string> RecordedBytes(const fs::path& dir) {
  std::vector<std::string> out;
  for (const Job& j : RecordedJobs(dir)) out.push_back(j.bytes);
  return out;
}

class PrintTest : public testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved so TearDown can restore it; an unset PATH is saved as an empty string.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path bin = testing_support::SourceDir() / "tests/peripheral/fixtures/bin";
    ::setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("TILLNEX_FAKE_LPR_DIR", record_.path().c_str(), 1);
    ::unsetenv("TILLNEX_FAKE_LPR_EXIT");
    ::unsetenv("TILLNEX_FAKE_LPR_REMOVE");
    // With these ids, the queue name checked in the first test is "0dd4-0200".
    printer_.TillnexId = 42;
    printer_.VendorId = "0dd4";
    printer_.ProductId = "0200";
    printer_.SetDeviceLP();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("TILLNEX_FAKE_LPR_DIR");
    ::unsetenv("TILLNEX_FAKE_LPR_EXIT");
    ::unsetenv("TILLNEX_FAKE_LPR_REMOVE");
  }

  std::vector<Job> Jobs() const { return RecordedJobs(record_.path()); }

  std::vector<std::string> JobBytes() const { return RecordedBytes(record_.path()); }

  // Declared first and built before SetUp runs, so its path is ready to export as the recording
  // directory.
  TempDir record_;
  std::string oldPath_;
  Peripheral printer_;
};

TEST_F(PrintTest, SubmitsOneSpoolFileToTheQueueNamedAfterTheIdsAndRemovesIt) {
  // The spool file's numeric name must lie between these two readings, for example before=1000 and
  // after=1003 accept only names 1000 through 1003.
  const long long before = NowMs();
  common::Reply reply = printer_.Print("hello\n");
  const long long after = NowMs();

  EXPECT_EQ(reply.text, "OK");
  EXPECT_FALSE(reply.error.has_value());
  std::vector<Job> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].args.size(), 3u);
  EXPECT_EQ(jobs[0].args[0], "-P");
  EXPECT_EQ(jobs[0].args[1], "0dd4-0200");
  const std::string& path = jobs[0].args[2];
  std::smatch m;
  // The spool path must be /tmp/ followed by digits only.
  ASSERT_TRUE(std::regex_match(path, m, std::regex("/tmp/([0-9]+)"))) << path;
  const long long stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The text "600" is the octal mode giving read and write to the owner alone.
  EXPECT_EQ(jobs[0].mode, "600\n");
  EXPECT_EQ(jobs[0].bytes, "hello\n");
  // The spool file must be gone by the time Print returns.
  EXPECT_FALSE(fs::exists(path)) << "spool file left behind";
}

TEST_F(PrintTest, QueueNameKeepsTheCaseOfTheIds) {
  printer_.VendorId = "0DD4";
  printer_.ProductId = "020A";
  EXPECT_EQ(printer_.Print("x").text, "OK");
  ASSERT_EQ(Jobs().size(), 1u);
  // Vendor "0DD4" and product "020A" must give "0DD4-020A", with no change of case.
  EXPECT_EQ(Jobs()[0].args[1], "0DD4-020A");
}

TEST_F(PrintTest, PayloadReachesTheSpoolFileByteForByte) {
  std::string all;
  // This payload holds every byte value from 0 through 255, once each.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The cases are an empty payload, embedded zeros, all 256 byte values, mixed control bytes and
  // UTF-8, and 1 << 20 = 1048576 bytes of 0xFF; any truncation at a zero byte or a size limit
  // would show here.
  const std::string payloads[] = {
      "",
      std::string("\0\0a\0", 4),
      all,
      Bytes({0x1B, 0x40}) + "Kvittering\r\n\xC3\xA6\xC3\xB8\xC3\xA5" + Bytes({0x0A, 0x1B, 0x69}),
      std::string(1 << 20, '\xFF'),
  };
  for (const std::string& payload : payloads) {
    common::Reply reply = printer_.Print(payload);
    EXPECT_EQ(reply.text, "OK") << payload.size() << " bytes";
  }
  std::vector<std::string> got = JobBytes();
  // Equal counts also prove that the empty payload still produced a job.
  ASSERT_EQ(got.size(), std::size(payloads));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], payloads[i]) << "payload " << i << " of " << payloads[i].size() << " bytes";
  }
}

TEST_F(PrintTest, CommandOperationsSendExactlyTheirBytes) {
  using Op = std::function<void(const Peripheral&)>;
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> jobs;
  } cases[] = {
      {"InitPrint", [](const Peripheral& p) { p.InitPrint(); }, {Bytes({0x1B, 0x40})}},
      {"Feed(0)", [](const Peripheral& p) { p.Feed(0); }, {Bytes({0x1B, 0x64, 0x00})}},
      {"Feed(5)", [](const Peripheral& p) { p.Feed(5); }, {Bytes({0x1B, 0x64, 0x05})}},
      {"Feed(9)", [](const Peripheral& p) { p.Feed(9); }, {Bytes({0x1B, 0x64, 0x09})}},
      {"Feed(10)", [](const Peripheral& p) { p.Feed(10); }, {}},
      {"Feed(100)", [](const Peripheral& p) { p.Feed(100); }, {}},
      {"Feed(-1)", [](const Peripheral& p) { p.Feed(-1); }, {}},
      {"SetFontSize(0)", [](const Peripheral& p) { p.SetFontSize(0); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(1)", [](const Peripheral& p) { p.SetFontSize(1); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(2)", [](const Peripheral& p) { p.SetFontSize(2); }, {Bytes({0x1D, 0x21, 0x20})}},
      {"SetFontSize(3)", [](const Peripheral& p) { p.SetFontSize(3); }, {Bytes({0x1D, 0x21, 0x30})}},
      {"SetFontSize(7)", [](const Peripheral& p) { p.SetFontSize(7); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"CutPaper", [](const Peripheral& p) { p.CutPaper(); }, {Bytes({0x0A, 0x1B, 0x69})}},
      {"Println", [](const Peripheral& p) { p.Println("abc"); }, {"abc", Bytes({0x1B, 0x64, 0x01})}},
  };
  // Feed sends three bytes ending in n only for 0 through 9; 10, 100 and -1 submit nothing.
  // SetFontSize(0), (1) and (7) send the same bytes. Println is two jobs: the text, then the same
  // bytes Feed(1) would send.
  for (const Case& c : cases) {
    // Each case gets its own record directory, so numbering restarts at 000 and no case sees
    // another's jobs.
    TempDir record;
    ::setenv("TILLNEX_FAKE_LPR_DIR", record.path().c_str(), 1);
    c.op(printer_);
    EXPECT_EQ(RecordedBytes(record.path()), c.jobs) << c.name;
  }
}

TEST_F(PrintTest, ActivationCodeIsTenJobsInOrder) {
  printer_.PrintActivationCode("X7K2Q9");
  // The expected sequence matches InitPrint, Feed(5), SetFontSize(1), a Println of the heading,
  // SetFontSize(3), a Println of the code, Feed(8) and CutPaper, as the bytes in the previous test
  // show.
  const std::vector<std::string> expected = {
      Bytes({0x1B, 0x40}),       Bytes({0x1B, 0x64, 0x05}), Bytes({0x1D, 0x21, 0x10}),
      "Aktiveringskode",         Bytes({0x1B, 0x64, 0x01}), Bytes({0x1D, 0x21, 0x30}),
      "X7K2Q9",                  Bytes({0x1B, 0x64, 0x01}), Bytes({0x1B, 0x64, 0x08}),
      Bytes({0x0A, 0x1B, 0x69}),
  };
  EXPECT_EQ(JobBytes(), expected);
  // Every one of the ten spool files must be removed.
  for (const Job& j : Jobs()) EXPECT_FALSE(fs::exists(j.args.back())) << j.args.back();
}

TEST_F(PrintTest, FailedJobsDoNotStopTheActivationCodePrintOut) {
  ::setenv("TILLNEX_FAKE_LPR_EXIT", "1", 1);
  printer_.PrintActivationCode("ABC");
  EXPECT_EQ(Jobs().size(), 10u);
}

TEST_F(PrintTest, PrintsStartedAtTheSameTimeAreAllSubmitted) {
  // Spool files are named after the millisecond: prints that start together
  // must not lose a job to a name that is already taken.
  constexpr int kThreads = 4;
  constexpr int kPrintsEach = 15;
  // Each thread writes only the slots t*15 through t*15+14, so no two threads touch the same
  // element and no lock is needed.
  std::vector<std::string> replies(kThreads * kPrintsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPrintsEach; ++i) {
        const int n = t * kPrintsEach + i;
        replies[n] = printer_.Print("job " + std::to_string(n)).text;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  // Thread interleaving fixes no order, so a multiset comparison checks that each of the 4 * 15 =
  // 60 payloads arrived exactly once.
  std::multiset<std::string> expected;
  for (int n = 0; n < kThreads * kPrintsEach; ++n) {
    EXPECT_EQ(replies[n], "OK") << "job " << n;
    expected.insert("job " + std::to_string(n));
  }
  std::vector<Job> jobs = Jobs();
  std::multiset<std::string> got;
  for (const Job& j : jobs) {
    got.insert(j.bytes);
    EXPECT_FALSE(fs::exists(j.args.back())) << j.args.back();
  }
  EXPECT_EQ(got, expected);
}

TEST_F(PrintTest, SpoolerFailureIsErrorAndLeavesNoFile) {
  ::setenv("TILLNEX_FAKE_LPR_EXIT", "1", 1);
  common::Reply reply = printer_.Print("job");
  EXPECT_EQ(reply.text, "ERROR");
  ASSERT_TRUE(reply.error.has_value());
  // The error text must mention lpr; even on failure the one spool file must be removed.
  EXPECT_NE(reply.error->text.find("lpr"), std::string::npos) << reply.error->text;
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_FALSE(fs::exists(Jobs()[0].args.back()));
}

TEST_F(PrintTest, MissingSpoolerIsErrorAndLeavesNoFile) {
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const long long before = NowMs();
  // Names already present from one second before until a minute after are noted now, so files from
  // other processes are not blamed on this print.
  const std::set<std::string> existing = SpoolFilesBetween(before - 1000, before + 60000);
  common::Reply reply = printer_.Print("job");
  const long long after = NowMs();
  EXPECT_EQ(reply.text, "ERROR");
  EXPECT_TRUE(reply.error.has_value());
  // Other test processes print at the same time; their spool files in this
  // window are gone once their jobs end, a file this print left stays.
  std::set<std::string> left;
  // Up to ten seconds are allowed for other processes' files in [before, after] to disappear.
  testing_support::WaitFor(
      [&] {
        left = SpoolFilesBetween(before, after);
        for (const std::string& name : existing) left.erase(name);
        return left.empty();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(left.empty()) << "left in /tmp: " << *left.begin();
}

TEST_F(PrintTest, FailedRemovalIsLoggedAndDoesNotChangeTheReply) {
  ::setenv("TILLNEX_FAKE_LPR_REMOVE", "1", 1);
  logging::CaptureForTest log;
  common::Reply reply = printer_.Print("job");
  EXPECT_EQ(reply.text, "OK");
  EXPECT_FALSE(reply.error.has_value());
  std::vector<std::string> lines = log.Messages();
  // Exactly two lines are expected: the fixed message and then the system error text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "unable to remove tmp print file");
  EXPECT_NE(lines[1].find("No such file or directory"), std::string::npos) << lines[1];
}

TEST_F(PrintTest, APeripheralThatCannotPrintSubmitsNothing) {
  Peripheral drawer = printer_;
  // A copy that cannot print must return an empty text with this exact error, and
  // PrintActivationCode on it must submit nothing.
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  common::Reply reply = drawer.Print("job");
  EXPECT_EQ(reply.text, "");
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->text, "unable to print to this peripheral");
  drawer.PrintActivationCode("ABC");
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(PrintTest, ActionRoutesByKindWithExactWords) {
  Peripheral drawer = printer_;
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  drawer.VendorId = "zzzz";  // the drawer branch would fail loudly if it ran
  Peripheral unclassified = printer_;
  unclassified.CanPrint = false;

  struct Case {
    const Peripheral* p;
    std::string request;
    std::string reply;
    std::vector<std::string> jobs;
  } cases[] = {
      {&printer_, "open", "OK", {"open"}},
      {&printer_, "status", "OK", {"status"}},
      {&printer_, "", "OK", {""}},
      {&printer_, std::string("a\0b", 3), "OK", {std::string("a\0b", 3)}},
      {&drawer, "Open", "", {}},
      {&drawer, "open ", "", {}},
      {&drawer, "open\n", "", {}},
      {&drawer, "status\r\n", "", {}},
      {&drawer, "print this line", "", {}},
      {&drawer, "", "", {}},
      {&unclassified, "open", "", {}},
      {&unclassified, "status", "", {}},
      {&unclassified, "text", "", {}},
  };
  for (const Case& c : cases) {
    TempDir record;
    ::setenv("TILLNEX_FAKE_LPR_DIR", record.path().c_str(), 1);
    // The log is captured per case, so a message from any one request fails that case alone.
    logging::CaptureForTest log;
    common::Reply reply = c.p->Action(c.request);
    EXPECT_EQ(reply.text, c.reply) << '"' << c.request << '"';
    EXPECT_FALSE(reply.error.has_value()) << '"' << c.request << '"';
    EXPECT_EQ(log.Messages(), std::vector<std::string>{}) << '"' << c.request << '"';
    EXPECT_EQ(RecordedBytes(record.path()), c.jobs) << '"' << c.request << '"';
  }
}

}  // namespace
}  // namespace peripheral
