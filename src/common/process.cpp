/*
 * Starts child processes for RunProcess and holds the environment they receive.
 * SetChildEnvironment swaps a shared pointer under a mutex. RunProcess takes a snapshot of it, so
 * a concurrent change cannot free the strings handed to posix_spawnp. RunProcess sets up the
 * child's descriptors and clears its signal mask and dispositions, then spawns it. It reads the
 * output pipe until end-of-file or the deadline, waits for the exit within the deadline (pidfd or
 * 2 ms polling), and on timeout kills and reaps the child.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/file.h"

// Passed to posix_spawnp when no child environment has been set.
extern char** environ;

namespace common {
namespace {

using Environment = std::vector<std::string>;

// A null entries pointer means children inherit this process's environment.
struct ChildEnvironment {
  std::mutex mu;
  std::shared_ptr<const Environment> entries;  // none: this process's own
};

ChildEnvironment& TheChildEnvironment() {
  static ChildEnvironment* env = new ChildEnvironment;  // never destroyed: threads may start children at exit
  return *env;
}

// Copies the pointer under the lock; the copy keeps that vector alive even if SetChildEnvironment
// replaces it meanwhile.
std::shared_ptr<const Environment> ChildEnvironmentSnapshot() {
  ChildEnvironment& env = TheChildEnvironment();
  std::lock_guard lock(env.mu);
  return env.entries;
}

// Destroys the file actions on every return path of RunProcess, the early failures included.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Blocks until the child ends, retrying on EINTR. It returns -1 both for a waitpid failure and for
// a death by signal.
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The vector is built outside the lock. An empty vector, unlike nullopt, gives children an empty
// environment, because envp then holds only the null terminator.
void SetChildEnvironment(std::optional<std::vector<std::string>> entries) {
  std::shared_ptr<const Environment> next;
  if (entries) next = std::make_shared<const Environment>(std::move(*entries));
  ChildEnvironment& env = TheChildEnvironment();
  std::lock_guard lock(env.mu);
  env.entries = std::move(next);
}

Result<ProcessOutcome> RunProcess(const std::vector<std::string>& argv, ChildOutput output,
                                  std::optional<std::chrono::milliseconds> timeout) {
  if (argv.empty()) return Fail("no program to run");

  int pipe_fds[2] = {-1, -1};
  // Both ends are close-on-exec, so the child gets the write end only through the dup2 onto
  // descriptor 1. With kDiscard the fds stay -1 and the two UniqueFds own nothing.
  if (output == ChildOutput::kCapture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (output == ChildOutput::kCapture) {
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor from 3 up in the child, so descriptors that other threads opened
  // without O_CLOEXEC do not leak into it.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<char*> args;
  // posix_spawnp takes a non-const argument array that must end with a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The set is kept alive by this reference until the child has started.
  std::shared_ptr<const Environment> child_env = ChildEnvironmentSnapshot();
  std::vector<char*> envp;
  if (child_env) {
    for (const std::string& e : *child_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  // The child starts with no blocked signals and default dispositions, whatever
  // this process blocks or ignores (the agent blocks its shutdown signals in
  // every thread and ignores SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Resets SIGCHLD as well as the shutdown signals and SIGPIPE.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), &attr, args.data(),
                          child_env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
  if (rc != 0) return Fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  // The parent's copy of the write end must go, or read would never see end-of-file after the
  // child closes its output, and the loop below would block until the deadline or for ever.
  write_end.Close();

  ProcessOutcome outcome;
  // Without a timeout the deadline is the clock's maximum and is never reached.
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  if (output == ChildOutput::kCapture) {
    char buf[4096];
    for (;;) {
      // -1 makes poll wait with no limit.
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than 1 ms left already counts as expired.
        if (left.count() <= 0) {
          timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd p{read_end.get(), POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      // A poll timeout sends control back to the deadline check, which then ends the loop.
      if (pr == 0) continue;  // the deadline check above ends the loop
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // 0 is end-of-file, meaning every holder of the child's output has closed it; a read error
      // also ends reading.
      if (n <= 0) break;
      outcome.output.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Skipped without a timeout (WaitChild blocks below) and when reading already ran out of time.
  if (timeout && !timed_out) {
    // Wait for the exit within what is left of the deadline. A pidfd becomes
    // readable the moment the child ends, so the wait adds no latency; only
    // a kernel without pidfd_open falls back to looking every 2 ms.
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // waitpid with WNOHANG runs first on each pass, so a child that has already ended returns at
    // once. If pidfd_open fails it returns -1, the UniqueFd is invalid, and the loop sleeps
    // instead.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // One extra millisecond keeps truncation from waking the poll just before the deadline; each
      // wake goes back to waitpid.
      if (exited.get() >= 0) {
        pollfd p{exited.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      } else {
        ::usleep(2000);
      }
    }
  }
  // Reaping after SIGKILL leaves no zombie, and any captured output is dropped. With a 500 ms
  // timeout the text reads "\"x\" did not finish within 500 ms and was killed".
  if (timed_out) {
    ::kill(pid, SIGKILL);
    WaitChild(pid);
    return Fail("\"" + argv[0] + "\" did not finish within " +
                std::to_string(timeout->count()) + " ms and was killed");
  }
  // Reached without a timeout, or after capture ended on end-of-file or a read error; this wait
  // has no bound.
  outcome.exit_status = WaitChild(pid);
  return outcome;
}

}  // namespace common
