/*
 * Starts a command as a child process with a merged environment, its output appended to a file and
 * stdin read from /dev/null. running() reaps the child without blocking and caches its exit code
 * in status_, which Wait polls and Stop relies on after sending a signal. The destructor kills a
 * child that is still running.
 */
#include "common/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace common {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& workdir,
                                     const std::map<std::string, std::string>& env,
                                     const std::filesystem::path& output, const EnvFilter& keep) {
  if (argv.empty()) return;
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::map<std::string, std::string> merged;
  // Inherited variables pass through keep when it is set, then env overrides them. The map also
  // sorts the result by name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (keep && !keep(name)) continue;
    merged[name] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const std::string dir = workdir.string();

  // O_CLOEXEC closes this descriptor at exec, while its dup2 copies on 1 and 2 stay open in the
  // child.
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Exit code 126 reports a bad working directory and 127 a failed exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid_ < 0) pid_ = -1;
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) Stop(SIGKILL);
}

bool BackgroundProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // A child ended by a signal is recorded as -1. Once status_ is set, later calls return false
    // without calling waitpid again.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) return -1;
  return status_;
}

int BackgroundProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (running()) ::kill(pid_, signal);
  std::optional<int> status = Wait(timeout);
  // If the child outlives the signal, it gets SIGKILL and up to five more seconds, and -1 is
  // returned.
  if (!status) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
    return -1;
  }
  return *status;
}

}  // namespace common
