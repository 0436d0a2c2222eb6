// A child process that runs beside its starter (a server, or the agent
// itself) until it ends or is stopped: used by the operator's tools, the
// end-to-end tests and the benchmarks. The agent's own short-lived children
// go through RunProcess (process.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common {

class BackgroundProcess {
 public:
  // Whether a variable of this process's environment is handed down.
  using EnvFilter = std::function<bool(const std::string& name)>;

  // Starts argv[0] (looked up on the PATH of the child's environment) in
  // workdir. The child's environment is this process's, less the variables
  // the filter rejects, with `env` on top; standard output and error are
  // appended to `output`, standard input is /dev/null, and no signal is
  // blocked. started() tells whether the child could be started.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& workdir,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& output, const EnvFilter& keep = nullptr);
  ~BackgroundProcess();  // kills the child if it still runs
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running();
  // Waits (bounded) for the child to end by itself: its exit status, -1 when
  // a signal ended it, nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends the signal and waits (bounded): the exit status, or -1 when it
  // ended by a signal or had to be killed after the timeout.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace common
