// "tillnex.conf": its creation, its rewrite, what reads back from it, and
// that a rewrite killed at any moment leaves the file whole.
#include "tillnex/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "common/log.h"
#include "support/test_support.h"
#include "tillnex/dotenv.h"
#include "tillnex/env_binding.h"

namespace tillnex {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr const char* kInitial =
    "TILLNEX_IDENTIFIER=\nTILLNEX_ACTIVATION_CODE=\nTILLNEX_TILLNEX_ID=0\n"
    "TILLNEX_CONNECTION_STRING=\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=\n";

mode_t Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs fn in a forked child and returns its exit status (-1 if signalled).
template <typename Fn>
int RunInChild(Fn fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  fs::path file_ = dir_ / "tillnex.conf";
};

TEST_F(ConfigFileTest, CreateWritesTheSixInitialLinesWithOwnerOnlyAccess) {
  ASSERT_TRUE(CreateConfig().has_value());
  std::string content = ReadFile(file_);
  EXPECT_EQ(content, kInitial);
  EXPECT_EQ(content.size(), 129u);
  EXPECT_EQ(Mode(file_), 0600u);
}

TEST_F(ConfigFileTest, CreateReportsAndLogsTheOpenError) {
  // A dangling link into a missing directory cannot be created through.
  fs::create_symlink(dir_ / "missing" / "tillnex.conf", file_);
  logging::CaptureForTest log;
  auto created = CreateConfig();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "open tillnex.conf: no such file or directory");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"open tillnex.conf: no such file or directory"});
}

TEST_F(ConfigFileTest, WriteNeverCreatesTheFile) {
  logging::CaptureForTest log;
  auto written = WriteConfig("i", "a", "1", "c", {}, "t");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "open tillnex.conf: no such file or directory");
  EXPECT_TRUE(log.Contains("open tillnex.conf: no such file or directory"));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(dir_ / "tillnex.conf.tmp"));
}

TEST_F(ConfigFileTest, WriteReportsAnUnopenableFile) {
  fs::create_directory(file_);
  logging::CaptureForTest log;
  auto written = WriteConfig("i", "a", "1", "c", {}, "t");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "open tillnex.conf: is a directory");
  EXPECT_TRUE(log.Contains("open tillnex.conf: is a directory"));
}

TEST_F(ConfigFileTest, WriteReplacesTheWholeContent) {
  WriteFile(file_, std::string(500, 'x'));  // longer than the new content
  ASSERT_TRUE(WriteConfig("dev-1", "ACT", "42", "amqp://u:p@h/", {"0dd40200", "04b80e03"}, "tok").has_value());
  EXPECT_EQ(ReadFile(file_),
            "TILLNEX_IDENTIFIER=dev-1\nTILLNEX_ACTIVATION_CODE=ACT\nTILLNEX_TILLNEX_ID=42\n"
            "TILLNEX_CONNECTION_STRING=amqp://u:p@h/\nTILLNEX_PERIPHERALS=0dd40200,04b80e03\nTILLNEX_TOKEN=tok\n");
  EXPECT_EQ(Mode(file_), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "tillnex.conf.tmp"));
}

TEST_F(ConfigFileTest, WriteReplacesALeftoverTemporaryFileOrLink) {
  ASSERT_TRUE(CreateConfig().has_value());
  WriteFile(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "tillnex.conf.tmp");
  ASSERT_TRUE(WriteConfig("i", "a", "1", "c", {}, "t").has_value());
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(file_));
  EXPECT_EQ(Mode(file_), 0600u);
}

TEST_F(ConfigFileTest, FailedWriteIsReportedAndKeepsTheOldContent) {
  ASSERT_TRUE(CreateConfig().has_value());
  // In a child whose file size limit is below the new content's size, the
  // write fails half way.
  int status = RunInChild([] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{50, 50};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    logging::CaptureForTest log;
    auto written = WriteConfig("identifier", "code", "7", "conn", {}, "token");
    if (written.has_value()) return 10;
    if (written.error().text != "write tillnex.conf.tmp: file too large") return 11;
    if (!log.Contains("write tillnex.conf.tmp: file too large")) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(file_), kInitial);
  EXPECT_FALSE(fs::exists(dir_ / "tillnex.conf.tmp"));
}

TEST_F(ConfigFileTest, CreateWriteFailureGoesToStandardOutputAndStillSucceeds) {
  fs::path out = dir_ / "stdout";
  int status = RunInChild([&] {
    std::FILE* redirected = std::freopen(out.c_str(), "w", stdout);
    if (redirected == nullptr) return 9;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{50, 50};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    logging::CaptureForTest log;
    if (!CreateConfig().has_value()) return 10;
    if (!log.Messages().empty()) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), "write tillnex.conf: file too large\n");
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(ConfigFileTest, CreatedFileBindsToEmptyRecord) {
  ASSERT_TRUE(CreateConfig().has_value());
  auto values = ReadEnvFile("tillnex.conf");
  ASSERT_TRUE(values.has_value()) << values.error().text;
  (*values)["TILLNEX_CORE_API_URL"] = "http://x";
  auto config = BindConfigFrom([&](const std::string& name) -> std::optional<std::string> {
    auto it = values->find(name);
    return it == values->end() ? std::nullopt : std::optional(it->second);
  });
  ASSERT_TRUE(config.has_value()) << config.error().text;
  EXPECT_EQ(*config, (Config{"", 0, "", "", {}, "", "http://x"}));
}

TEST_F(ConfigFileTest, StoredValuesReadBack) {
  struct Case {
    std::string written;
    std::string readBack;
  };
  const std::vector<Case> cases = {
      {"dG9rZW4=", "dG9rZW4="},                                      // base64 padding
      {"amqp://u:p@h:5672/vh?heartbeat=10&x=y", "amqp://u:p@h:5672/vh?heartbeat=10&x=y"},  // ":" and "="
      {"abc#def", "abc"},                                            // an unquoted "#" starts a comment
      {"pre$HOME_X/post", "pre/post"},                               // "$NAME" expands
      {"price$", "price$"},                                          // a lone "$" stays
  };
  ASSERT_TRUE(CreateConfig().has_value());
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteConfig("i", "a", "1", c.written, {}, c.written).has_value());
    auto values = ReadEnvFile("tillnex.conf");
    ASSERT_TRUE(values.has_value()) << values.error().text;
    EXPECT_EQ(values->at("TILLNEX_CONNECTION_STRING"), c.readBack) << c.written;
    EXPECT_EQ(values->at("TILLNEX_TOKEN"), c.readBack) << c.written;
  }
}

// A writer that loops over rewrites is killed at random moments; after each
// kill the file must hold one whole version, old or new, never a mix or a
// truncated one.
TEST_F(ConfigFileTest, KilledWriterLeavesOneWholeVersion) {
  const std::vector<std::vector<std::string>> peripherals = {
      {}, {"0dd40200"}, {"0dd40200", "04b80e03"}, {"0dd40200", "04b80e03", std::string(300, 'f')}};
  auto versionText = [&](std::size_t i) {
    return "TILLNEX_IDENTIFIER=device-" + std::to_string(i) +
           "\nTILLNEX_ACTIVATION_CODE=CODE\nTILLNEX_TILLNEX_ID=" + std::to_string(i) +
           "\nTILLNEX_CONNECTION_STRING=amqp://u:p@h/\nTILLNEX_PERIPHERALS=" +
           [&] {
             std::string joined;
             for (const auto& p : peripherals[i]) joined += (joined.empty() ? "" : ",") + p;
             return joined;
           }() +
           "\nTILLNEX_TOKEN=token-" + std::to_string(i) + "\n";
  };
  std::set<std::string> versions;
  for (std::size_t i = 0; i < peripherals.size(); ++i) versions.insert(versionText(i));
  versions.insert(kInitial);

  ASSERT_TRUE(CreateConfig().has_value());
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delayMicros(0, 3000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int kills = 0;
  while (kills < 400 && std::chrono::steady_clock::now() < deadline) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t i = 0;; i = (i + 1) % peripherals.size()) {
        (void)WriteConfig("device-" + std::to_string(i), "CODE", std::to_string(i), "amqp://u:p@h/",
                          peripherals[i], "token-" + std::to_string(i));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ++kills;
    std::string content = ReadFile(file_);
    ASSERT_TRUE(versions.contains(content)) << "after kill " << kills << " the file holds:\n" << content;
  }
  EXPECT_GE(kills, 200);
}

}  // namespace
}  // namespace tillnex
