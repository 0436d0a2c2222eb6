// "tillnex.conf": its creation, its rewrite, what reads back from it, and
// that a rewrite killed at any moment leaves the file whole.
#include "tillnex/config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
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
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  ASSERT_TRUE(WriteConfig("dev-1", "ACT", "42", "amqp://u:p@h/", {"0dd40200", "04b80e03"}, "tok").has_value());
  // Values that read back as they stand are written as they stand.
  EXPECT_EQ(ReadFile(file_),
            "TILLNEX_IDENTIFIER=dev-1\nTILLNEX_ACTIVATION_CODE=ACT\nTILLNEX_TILLNEX_ID=42\n"
            "TILLNEX_CONNECTION_STRING=amqp://u:p@h/\nTILLNEX_PERIPHERALS=0dd40200,04b80e03\nTILLNEX_TOKEN=tok\n");
  EXPECT_EQ(Mode(file_), 0640u) << "the file's mode is the operator's choice and stays";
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

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

void PrintTo(const Owner& o, std::ostream* os) { *os << o.uid << ":" << o.gid << " " << std::oct << o.mode; }

constexpr uid_t kNobody = 65534;

// "tillnex.conf" as a link to a file elsewhere (a persistent partition): the
// rewrite replaces the target, the link stays a link, and the target keeps
// its owner, group and mode.
TEST_F(ConfigFileTest, WriteThroughALinkReplacesTheTargetAndKeepsTheLink) {
  const fs::path persistent = dir_ / "persist" / "box";
  fs::create_directories(persistent);
  const fs::path target = persistent / "enrolment.conf";
  WriteFile(target, kInitial);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("persist/box/enrolment.conf", file_);

  ASSERT_TRUE(WriteConfig("dev", "CODE", "7", "amqp://h/", {}, "tok").has_value());
  ASSERT_TRUE(fs::is_symlink(file_)) << "the link was replaced by a file";
  EXPECT_EQ(fs::read_symlink(file_), "persist/box/enrolment.conf");
  EXPECT_EQ(ReadFile(target),
            "TILLNEX_IDENTIFIER=dev\nTILLNEX_ACTIVATION_CODE=CODE\nTILLNEX_TILLNEX_ID=7\n"
            "TILLNEX_CONNECTION_STRING=amqp://h/\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=tok\n");
  EXPECT_EQ(OwnerOf(target), (Owner{kNobody, kNobody, 0640}));
  EXPECT_FALSE(fs::exists(dir_ / "tillnex.conf.tmp"));
  EXPECT_FALSE(fs::exists(persistent / "enrolment.conf.tmp"));
}

// The agent as an unprivileged service user that may write its file but not
// what surrounds it: a directory it cannot create files in, or a file of
// another owner that it may only write (it could not give a new file to that
// owner). The file is rewritten in place and keeps owner, group and mode.
TEST_F(ConfigFileTest, WriteInPlaceWhenNoTemporaryFileFits) {
  struct Case {
    const char* name;
    mode_t dirMode;
    Owner file;
  };
  const Case cases[] = {
      {"directory not writable", 0755, {kNobody, kNobody, 0600}},
      {"file of another owner", 0777, {0, kNobody, 0660}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "tillnex.conf";
    WriteFile(file, std::string(300, '#') + "\n");  // longer than the new content
    ASSERT_EQ(::chown(file.c_str(), c.file.uid, c.file.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file.mode), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dirMode), 0);
    int status = RunInChild([&] {
      if (::chdir(dir.path().c_str()) != 0) return 20;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return 21;
      }
      logging::CaptureForTest log;
      auto written = WriteConfig("dev", "CODE", "7", "", {}, "tok");
      if (!written.has_value()) {
        std::fprintf(stderr, "%s\n", written.error().text.c_str());
        return 22;
      }
      return log.Messages().empty() ? 0 : 23;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(file),
              "TILLNEX_IDENTIFIER=dev\nTILLNEX_ACTIVATION_CODE=CODE\nTILLNEX_TILLNEX_ID=7\n"
              "TILLNEX_CONNECTION_STRING=\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=tok\n");
    EXPECT_EQ(OwnerOf(file), c.file);
    EXPECT_FALSE(fs::exists(dir / "tillnex.conf.tmp"));
  }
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

// A first write that fails is an error like a failed open, and leaves no
// file behind whose half content would stop every later start at the binding.
TEST_F(ConfigFileTest, CreateWriteFailureIsReportedAndLeavesNoFile) {
  fs::path out = dir_ / "stdout";
  int status = RunInChild([&] {
    std::FILE* redirected = std::freopen(out.c_str(), "w", stdout);
    if (redirected == nullptr) return 9;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{50, 50};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    logging::CaptureForTest log;
    auto created = CreateConfig();
    if (created.has_value()) return 10;
    if (created.error().text != "write tillnex.conf: file too large") return 11;
    if (log.Messages() != std::vector<std::string>{"write tillnex.conf: file too large"}) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_FALSE(fs::exists(file_));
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

// Every value without a line feed, carriage return or NUL comes back byte for
// byte through the reload's own path: the file loaded on top of the starting
// environment and bound into the record.
TEST_F(ConfigFileTest, EveryValueReadsBackAfterWriteAndReload) {
  const std::vector<std::string> values = {
      "",
      "dG9rZW4=",                                       // base64 padding
      "amqp://u:p@h:5672/vh?heartbeat=10&x=y",          // ":" and "="
      "a:b=c", "=", ":", "=x", ":x",
      "abc#def", "#", "#leading", "trailing#", "a##b", "a # b",
      "pa$Sword", "$NAME", "${X}", "$1", "pre$HOME_X/post", "price$", "$", "${", "${X", "$(cmd)", "\\$X",
      "'", "\"", "''", "\"\"", "'quoted'", "\"quoted\"", "'mixed\"", "it's", "say \"hi\"", "'", "x'", "\"x",
      "\\", "\\\\", "a\\nb", "a\\rb", "\\n", "a\\\\nb", "C:\\path\\to", "end\\",
      " lead", "trail ", "  both  ", " ", "\tTab\t",
      "caf\xc3\xa9 \xe2\x82\xac \xff\xfe",                  // non-ASCII bytes, valid or not
      "export X=1", "X=1 # remark",
      // Quotes and "#"s that defeat every one-line form under the comment rule.
      "\"\"''##", "''#''", "'#'", "\"#\"", "a'#'b\"#\"c", "#'#\"#",
      "p$ss#w'o\"rd", "pa$S%23w'o\"rd",
      std::string(70000, 'x'),                           // longer than any line may be
      std::string(20000, '#') + std::string(20000, '\''),
  };
  ASSERT_TRUE(CreateConfig().has_value());
  for (const std::string& v : values) {
    SCOPED_TRACE(testing::PrintToString(v.size() > 60 ? v.substr(0, 60) + "..." : v));
    ASSERT_TRUE(WriteConfig(v, v, "-12", v, {v}, v).has_value());
    LoadedEnvironment env(EnvMap{{"TILLNEX_CORE_API_URL", "http://x"}});
    ASSERT_TRUE(env.Load({"tillnex.conf"}).has_value());
    auto config = BindConfigFrom([&](const std::string& name) { return env.Lookup(name); });
    ASSERT_TRUE(config.has_value()) << config.error().text;
    EXPECT_EQ(config->Identifier, v);
    EXPECT_EQ(config->ActivationCode, v);
    EXPECT_EQ(config->TillnexId, -12);
    EXPECT_EQ(config->ConnectionString, v);
    EXPECT_EQ(env.Lookup("TILLNEX_PERIPHERALS"), v);
    EXPECT_EQ(config->Token, v);
  }
}

// Every value of up to five characters drawn from those the reader treats
// specially (quotes, "#", "$", braces, backslash, blank, a capital, "n").
TEST(ConfigFormat, EveryShortValueOfSyntaxCharactersReadsBack) {
  const std::string alphabet = "'\"#$\\ {}nA";
  std::vector<std::string> level = {""};
  std::size_t checked = 0;
  for (int length = 0; length <= 5; ++length) {
    std::vector<std::string> next;
    for (const std::string& v : level) {
      auto text = FormatConfig("", "", "0", "", {}, v);
      ASSERT_TRUE(text.has_value()) << testing::PrintToString(v) << ": " << text.error().text;
      auto parsed = ParseEnvText(*text);
      ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(v);
      ASSERT_EQ(parsed->at("TILLNEX_TOKEN"), v) << *text;
      ++checked;
      if (length < 5) {
        for (char c : alphabet) next.push_back(v + c);
      }
    }
    level = std::move(next);
  }
  EXPECT_EQ(checked, 111111u);
}

// A value the reader takes literally is written as it stands: earlier files
// read the same and the created file keeps its 129 bytes. Others get the
// smallest form that reads back.
TEST_F(ConfigFileTest, ValuesAreQuotedOnlyWhenTheyNeedIt) {
  struct Case {
    std::string value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"amqp://u:p@h/?a=b", "TILLNEX_TOKEN=amqp://u:p@h/?a=b\n"},
      {"price$", "TILLNEX_TOKEN=price$\n"},
      {"it's", "TILLNEX_TOKEN=it's\n"},
      {"tok#en", "TILLNEX_TOKEN='tok#en'\n"},
      {"pa$Sword", "TILLNEX_TOKEN='pa$Sword'\n"},
      {" x ", "TILLNEX_TOKEN=' x '\n"},
      {"''#''", "TILLNEX_TOKEN=\"''#''\"\n"},
  };
  for (const Case& c : cases) {
    auto text = FormatConfig("", "", "0", "", {}, c.value);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_EQ(text->substr(text->find("TILLNEX_TOKEN=")), c.line);
  }
  ASSERT_TRUE(CreateConfig().has_value());
  ASSERT_TRUE(WriteConfig("", "", "0", "", {}, "").has_value());
  EXPECT_EQ(ReadFile(file_), kInitial);
}

// A line feed, carriage return or NUL byte in any value is refused before the
// file is touched; the error names the key and never the value.
TEST_F(ConfigFileTest, ValueThatNoLineCanHoldIsRefused) {
  ASSERT_TRUE(CreateConfig().has_value());
  const std::string keys[] = {"TILLNEX_IDENTIFIER",        "TILLNEX_ACTIVATION_CODE", "TILLNEX_TILLNEX_ID",
                              "TILLNEX_CONNECTION_STRING", "TILLNEX_PERIPHERALS",     "TILLNEX_TOKEN"};
  for (char bad : {'\n', '\r', '\0'}) {
    for (std::size_t field = 0; field < 6; ++field) {
      SCOPED_TRACE(keys[field] + " with byte " + std::to_string(static_cast<int>(bad)));
      const std::string secret = std::string("s3cret") + bad + "tail";
      std::string v[6] = {"i", "a", "1", "c", "p", "t"};
      v[field] = secret;
      logging::CaptureForTest log;
      auto written = WriteConfig(v[0], v[1], v[2], v[3], {v[4]}, v[5]);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().text,
                "cannot store " + keys[field] + ": its value holds a line feed, a carriage return or a NUL byte");
      EXPECT_EQ(log.Messages(), std::vector<std::string>{written.error().text});
      EXPECT_EQ(ReadFile(file_), kInitial);
    }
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
