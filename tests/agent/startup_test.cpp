// The agent as a real process in a temporary directory: start-up failures
// and their exit statuses, the creation of "tillnex.conf", the command line,
// the shutdown on signals and where the log lines go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AgentBinary;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

constexpr const char* kInitialConfig =
    "TILLNEX_IDENTIFIER=\nTILLNEX_ACTIVATION_CODE=\nTILLNEX_TILLNEX_ID=0\n"
    "TILLNEX_CONNECTION_STRING=\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=\n";
constexpr const char* kUsage = "  -v\toutput log to stdout\n";
constexpr const char* kMonitoring = "Monitoring UEvent kernel message to user-space...";
constexpr const char* kShuttingDown = "Shutting down Tillnex...";
const std::string kDate = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The output without the lines of state checks that ran before the signal:
// with the back-end unreachable, each check logs "No internet connection".
std::string WithoutCheckLines(const std::string& output) {
  std::string kept;
  for (const std::string& line : Lines(output)) {
    if (line.size() >= 22 && line.compare(line.size() - 22, 22, "No internet connection") == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

// Every line is the date prefix and one of the messages, in this order.
void ExpectLogLines(const std::string& output, const std::vector<std::string>& messages) {
  std::vector<std::string> lines = Lines(output);
  ASSERT_EQ(lines.size(), messages.size()) << output;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(kDate + ".*"))) << lines[i];
    EXPECT_EQ(lines[i].substr(std::min<std::size_t>(20, lines[i].size())), messages[i]);
  }
  if (!output.empty()) {
    EXPECT_EQ(output.back(), '\n');
  }
}

// How the agent's process is set up.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;  // besides PATH and the sanitizer settings
  // The system log socket the agent finds; none when not set.
  std::optional<fs::path> logSocket;
  // A directory searched before the system's on PATH (stand-in programs).
  std::optional<fs::path> pathPrefix = std::nullopt;
  // The largest file the agent may write (RLIMIT_FSIZE), SIGXFSZ ignored.
  std::optional<rlim_t> fileSizeLimit = std::nullopt;
};

// One run of the agent in a working directory, its standard output and
// standard error going to files. Killed if still running at the end.
class AgentRun {
 public:
  AgentRun(const fs::path& workDir, const Launch& launch) {
    out_ = output_.path() / "stdout";
    err_ = output_.path() / "stderr";
    std::vector<std::string> args = {AgentBinary().string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env = {"PATH=" + (launch.pathPrefix ? launch.pathPrefix->string() + ":" : "") +
                                    "/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    fs::path logDir = fs::canonical("/var/run");  // where "/var/run/syslog" really lives

    pid_ = ::fork();
    if (pid_ != 0) return;
    // Child: only plain system calls from here on.
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    if (::chdir(workDir.c_str()) != 0) ::_exit(121);
    // A mount namespace of its own, where the system log socket paths lead to
    // the test's socket, or to nothing (a daemon on this machine must not
    // take the entries either way).
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(122);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(123);
    if (::mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=64k") != 0) ::_exit(124);
    const char* replacement = launch.logSocket ? launch.logSocket->c_str() : "/dev/null";
    if (launch.logSocket) {
      fs::path target = logDir / "syslog";
      int placeholder = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
      if (placeholder < 0) ::_exit(125);
      ::close(placeholder);
      if (::mount(replacement, target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
    }
    struct stat devLog {};
    if (::stat("/dev/log", &devLog) == 0 && ::mount(replacement, "/dev/log", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(127);
    }
    if (launch.fileSizeLimit) {
      ::signal(SIGXFSZ, SIG_IGN);  // ignored stays ignored across exec
      rlimit limit{*launch.fileSizeLimit, *launch.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(129);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(128);
  }

  ~AgentRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // The exit status, or nullopt if the process has not ended within the
  // timeout; -signal if a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 15s) {
    WaitFor([&] { return Poll(); }, timeout);
    return status_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  bool Poll() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
  }

  TempDir output_;
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

const std::string kApiUrl = "TILLNEX_CORE_API_URL=http://127.0.0.1:9/api";

// The initial file with another id value.
std::string InitialConfigWithId(const std::string& id) {
  std::string content = kInitialConfig;
  const std::string line = "TILLNEX_TILLNEX_ID=0\n";
  return content.replace(content.find(line), line.size(), "TILLNEX_TILLNEX_ID=" + id + "\n");
}

class StartupTest : public ::testing::Test {
 protected:
  TempDir work_;
};

// --- Failures before the main loop ---

TEST_F(StartupTest, NoEnvFileAndNoVariablesExitsOneNamingTheFirstField) {
  AgentRun agent(work_.path(), {});
  ASSERT_EQ(agent.Wait(), 1);
  ExpectLogLines(agent.Stderr(),
                 {"Failed to load environment variable: required key TILLNEX_CONNECTION_STRING missing value"});
  EXPECT_EQ(agent.Stdout(), "");
  // The file is created before the load, which then never reads it.
  EXPECT_EQ(ReadFile(work_ / "tillnex.conf"), kInitialConfig);
}

TEST_F(StartupTest, BindingFailuresExitOne) {
  struct Case {
    const char* name;
    std::string envFile;             // "" for none
    std::optional<std::string> conf;  // content of "tillnex.conf", if any
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"core api url missing everywhere", "OTHER=1\n", std::nullopt, {},
       "required key TILLNEX_CORE_API_URL missing value"},
      {"bad .env line leaves tillnex.conf unread", kApiUrl + "\nno separator\n", kInitialConfig, {kApiUrl},
       "required key TILLNEX_CONNECTION_STRING missing value"},
      {"empty id", kApiUrl + "\n", InitialConfigWithId(""), {},
       "assigning TILLNEX_TILLNEX_ID to TillnexId: converting '' to type int64: invalid syntax"},
      {"stored id wins over .env and environment", kApiUrl + "\nTILLNEX_TILLNEX_ID=1\n",
       InitialConfigWithId("x"), {"TILLNEX_TILLNEX_ID=2"},
       "assigning TILLNEX_TILLNEX_ID to TillnexId: converting 'x' to type int64: invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.envFile.empty()) WriteFile(dir / ".env", c.envFile);
    if (c.conf) WriteFile(dir / "tillnex.conf", *c.conf);
    AgentRun agent(dir.path(), {{}, c.env, std::nullopt});
    ASSERT_EQ(agent.Wait(), 1);
    ExpectLogLines(agent.Stderr(), {"Failed to load environment variable: " + c.message});
  }
}

TEST_F(StartupTest, ConfigFileThatCannotBeCreatedExitsOne) {
  fs::create_symlink(work_ / "missing" / "tillnex.conf", work_ / "tillnex.conf");
  WriteFile(work_ / ".env", kApiUrl + "\n");
  AgentRun agent(work_.path(), {});
  ASSERT_EQ(agent.Wait(), 1);
  ExpectLogLines(agent.Stderr(), {"open tillnex.conf: no such file or directory",
                                  "Failed to create config file: open tillnex.conf: no such file or directory"});
}

// --- The command line ---

TEST_F(StartupTest, UndefinedOptionOrBadValueExitsTwoWithUsage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-x", "flag provided but not defined: -x\n"},
      {"-v=maybe", "invalid boolean value \"maybe\" for -v: parse error\n"},
  };
  for (const auto& [arg, message] : cases) {
    AgentRun agent(work_.path(), {{arg}, {}, std::nullopt});
    ASSERT_EQ(agent.Wait(), 2) << arg;
    EXPECT_EQ(agent.Stderr(), message + "Usage of " + AgentBinary().string() + ":\n" + kUsage);
    EXPECT_EQ(agent.Stdout(), "");
  }
  EXPECT_FALSE(fs::exists(work_ / "tillnex.conf"));  // nothing happens before parsing
}

TEST_F(StartupTest, HelpPrintsUsageAndExitsZero) {
  for (const char* arg : {"-h", "-help"}) {
    AgentRun agent(work_.path(), {{arg}, {}, std::nullopt});
    ASSERT_EQ(agent.Wait(), 0) << arg;
    EXPECT_EQ(agent.Stderr(), "Usage of " + AgentBinary().string() + ":\n" + kUsage);
    EXPECT_EQ(agent.Stdout(), "");
  }
  EXPECT_FALSE(fs::exists(work_ / "tillnex.conf"));
}

// --- Running and shutting down ---

TEST_F(StartupTest, CreatesTheConfigFileAndShutsDownOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    WriteFile(dir / ".env", "# the back-end\n" + kApiUrl + "\n");
    // Without a reachable system log, -v has no effect: lines go to standard error.
    AgentRun agent(dir.path(), {{"-v", "ignored-argument", "-x"}, {}, std::nullopt});
    ASSERT_TRUE(WaitFor([&] { return agent.Stderr().find(kMonitoring) != std::string::npos; }, 15s))
        << agent.Stderr();
    std::string content = ReadFile(dir / "tillnex.conf");
    EXPECT_EQ(content, kInitialConfig);
    EXPECT_EQ(content.size(), 129u);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tillnex.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    agent.Signal(sig);
    ASSERT_EQ(agent.Wait(), 0);
    ExpectLogLines(WithoutCheckLines(agent.Stderr()), {kMonitoring, kShuttingDown});
    EXPECT_EQ(agent.Stdout(), "");
  }
}

TEST_F(StartupTest, ExistingConfigFileIsKept) {
  const std::string stored =
      "TILLNEX_IDENTIFIER=dev\nTILLNEX_ACTIVATION_CODE=AC\nTILLNEX_TILLNEX_ID=0x1F\n"
      "TILLNEX_CONNECTION_STRING=amqp://u:p@h/\nTILLNEX_PERIPHERALS=0dd40200\nTILLNEX_TOKEN=t==\n";
  WriteFile(work_ / "tillnex.conf", stored);
  WriteFile(work_ / ".env", kApiUrl + "\n");
  AgentRun agent(work_.path(), {});
  ASSERT_TRUE(WaitFor([&] { return agent.Stderr().find(kMonitoring) != std::string::npos; }, 15s))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0);
  EXPECT_EQ(ReadFile(work_ / "tillnex.conf"), stored);
}

TEST_F(StartupTest, EmptyConfigFileLeftByACrashIsMadeAfresh) {
  WriteFile(work_ / "tillnex.conf", "");
  WriteFile(work_ / ".env", kApiUrl + "\n");
  AgentRun agent(work_.path(), {});
  ASSERT_TRUE(WaitFor([&] { return agent.Stderr().find(kMonitoring) != std::string::npos; }, 15s))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0);
  EXPECT_EQ(ReadFile(work_ / "tillnex.conf"), kInitialConfig);
}

// --- Files that are not regular files ---

// A stand-in lsusb that lists one receipt printer, so the state check reads
// the allow-list.
fs::path FakeLsusbDir(const TempDir& dir) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  WriteFile(bin / "lsusb",
            "#!/bin/sh\n"
            "case \"$*\" in\n"
            "  -v*) printf '\\nBus 001 Device 002: ID 0dd4:0200 Printer\\n  iProduct 2 Printer\\n' ;;\n"
            "  -d*) printf 'Bus 001 Device 002: ID 0dd4:0200 Printer\\n' ;;\n"
            "  *) printf 'Bus 001 Device 002: ID 0dd4:0200 Printer\\n' ;;\n"
            "esac\n");
  fs::permissions(bin / "lsusb", fs::perms::owner_all);
  return bin;
}

// A FIFO where ".env", "tillnex.conf" or the allow-list belongs is unreadable
// at once, like a missing file, instead of waiting for a writer for ever.
TEST_F(StartupTest, FifoInPlaceOfAnyFileNeverBlocks) {
  struct Case {
    const char* fifo;
    bool envFile;
    std::optional<int> exitStatus;  // nullopt: runs its checks
  };
  const Case cases[] = {
      {".env", false, 1},
      {"tillnex.conf", true, 1},
      {"allowed_peripherals.txt", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    TempDir dir;
    if (c.envFile) WriteFile(dir / ".env", kApiUrl + "\n");
    ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
    AgentRun agent(dir.path(), {{}, {}, std::nullopt, FakeLsusbDir(dir)});
    if (c.exitStatus) {
      std::optional<int> status = agent.Wait();
      EXPECT_EQ(status, c.exitStatus) << agent.Stderr();
      if (status) {
        ExpectLogLines(agent.Stderr(),
                       {"Failed to load environment variable: required key TILLNEX_CONNECTION_STRING missing value"});
      }
      continue;
    }
    // Two checks ran past the allow-list.
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string err = agent.Stderr();
          std::size_t first = err.find("No internet connection");
          return first != std::string::npos && err.find("No internet connection", first + 1) != std::string::npos;
        },
        20s))
        << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
}

// --- The system log ---

// A datagram socket standing in for the system log daemon.
class LogSocket {
 public:
  LogSocket() {
    path_ = dir_.path() / "log";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LogSocket() { ::close(fd_); }
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The next entry, or nullopt after the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  TempDir dir_;
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

class SystemLogTest : public StartupTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.bound());
    WriteFile(work_ / ".env", kApiUrl + "\n");
  }
  LogSocket log_;
};

TEST_F(SystemLogTest, WithoutVerboseEveryLineIsAnEntryAndNothingElseIsWritten) {
  AgentRun agent(work_.path(), {{}, {}, log_.path()});
  std::optional<std::string> first = log_.Receive(15s);
  ASSERT_TRUE(first.has_value()) << "no entry; agent status " << agent.Wait(0ms).value_or(999) << "\n"
                                 << agent.Stderr();
  agent.Signal(SIGTERM);
  // Entries of state checks that ran before the signal may come in between.
  std::optional<std::string> second;
  const std::string header = R"(<5>[A-Z][a-z]{2} [ 123]\d \d{2}:\d{2}:\d{2} tillnex\[\d+\]: )";
  while ((second = log_.Receive(15s)) &&
         std::regex_match(*second, std::regex(header + kDate + "No internet connection\n"))) {
  }
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(agent.Wait(), 0);

  // "<5>Mmm dd hh:mm:ss tillnex[pid]: " and then the logger's line.
  EXPECT_TRUE(std::regex_match(*first, std::regex(header + kDate + "Monitoring UEvent kernel message to "
                                                                   "user-space\\.\\.\\.\n")))
      << *first;
  EXPECT_TRUE(std::regex_match(*second, std::regex(header + kDate + "Shutting down Tillnex\\.\\.\\.\n"))) << *second;
  EXPECT_FALSE(log_.Receive(100ms).has_value());
  EXPECT_EQ(agent.Stdout(), "");
  EXPECT_EQ(agent.Stderr(), "");
}

TEST_F(SystemLogTest, VerboseSendsLinesToStandardOutputOnly) {
  AgentRun agent(work_.path(), {{"-v"}, {}, log_.path()});
  ASSERT_TRUE(WaitFor([&] { return agent.Stdout().find(kMonitoring) != std::string::npos; }, 15s))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0);
  ExpectLogLines(WithoutCheckLines(agent.Stdout()), {kMonitoring, kShuttingDown});
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_FALSE(log_.Receive(100ms).has_value());
}

// A unix stream socket that takes no more connections: a connect to it waits
// until the listener accepts, which it never does.
class StuckLogSocket {
 public:
  StuckLogSocket() {
    path_ = dir_.path() / "log";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    ready_ = ::bind(listener_, a, sizeof addr) == 0 && ::listen(listener_, 0) == 0 &&
             ::connect(filler_, a, sizeof addr) == 0;
  }
  ~StuckLogSocket() {
    ::close(filler_);
    ::close(listener_);
  }
  StuckLogSocket(const StuckLogSocket&) = delete;
  StuckLogSocket& operator=(const StuckLogSocket&) = delete;
  bool ready() const { return ready_; }
  const fs::path& path() const { return path_; }

 private:
  TempDir dir_;
  fs::path path_;
  int listener_ = -1;
  int filler_ = -1;
  bool ready_ = false;
};

// A log daemon that does not accept holds the start-up in its first step; a
// shutdown signal still ends the process.
TEST_F(StartupTest, SignalEndsAStartStuckOnTheSystemLog) {
  StuckLogSocket log;
  ASSERT_TRUE(log.ready());
  WriteFile(work_ / ".env", kApiUrl + "\n");
  AgentRun agent(work_.path(), {{}, {}, log.path()});
  // The main thread waits in connect.
  const fs::path syscall = "/proc/" + std::to_string(agent.pid()) + "/syscall";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(syscall).starts_with(std::to_string(SYS_connect) + " "); }, 15s))
      << "the start did not get stuck:\n" << agent.Stderr();
  ASSERT_FALSE(agent.Wait(0ms).has_value()) << agent.Stderr();
  EXPECT_FALSE(fs::exists(work_ / "tillnex.conf")) << "the start went past the logger";
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(), 0);
  ExpectLogLines(agent.Stderr(), {kShuttingDown});
}

// The first write of "tillnex.conf" fails (the file may not grow past 64
// bytes): the cause is logged, the process ends with status 1, and no half
// file is left to stop later starts with a misleading binding error.
TEST_F(SystemLogTest, FailedFirstWriteEndsTheStartWithItsCause) {
  Launch launch{{}, {}, log_.path()};
  launch.fileSizeLimit = 64;
  AgentRun agent(work_.path(), launch);
  ASSERT_EQ(agent.Wait(), 1) << agent.Stderr();
  std::vector<std::string> entries;
  while (auto entry = log_.Receive(100ms)) entries.push_back(entry->substr(entry->find("]: ") + 3 + 20));
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "write tillnex.conf: file too large\n",
                         "Failed to create config file: write tillnex.conf: file too large\n"}));
  EXPECT_FALSE(fs::exists(work_ / "tillnex.conf"));
}

}  // namespace
