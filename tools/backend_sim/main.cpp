// tillnex-backend-sim: serves the back-end API that the agent enrols with,
// keeps its state in memory, and has an admin side for the operator's part.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend.h"

namespace {

constexpr const char* kUsage = R"(Usage: tillnex-backend-sim [options]

A stand-in for the cloud back-end that the tillnex agent enrols with. State is
kept in memory and lost when the simulator ends.

Options:
  --host ADDRESS             address to listen on (default 127.0.0.1)
  --port PORT                port to listen on; 0 picks a free one (default 8080)
  --connection-string URL    broker connection string handed to attached boxes
                             (default amqp://guest:guest@127.0.0.1:5672/); given
                             more than once, boxes get the strings in turn in
                             the order they register (a fleet over several
                             brokers)
  --mode MODE                how the API answers from the start (default normal)
  --delay-ms N               wait of the slow mode in milliseconds (default 10000)
  --first-id N               id of the first box that registers (default 1);
                             later boxes count up from it
  --quiet                    no line per request on standard error
  --token-prefix TEXT        tokens begin with TEXT (default none), then 40
                             random hexadecimal digits
  --help                     print this text

The first line on standard output is "listening on ADDRESS:PORT"; one line
per request follows on standard error.

API (what the agent calls):
  GET  /                               reachability: 200 and a line of text
  POST /tillnexes                      auto-registration: {"activationCode",
                                       "deviceIdentifier", "tillnexId"}
  POST /tillnexes/ID                   body {"deviceIdentifier": ...}: status 400
                                       {"error":"authorization_pending"} until the
                                       box is attached, then {"connectionString",
                                       "tillnexId", "tillnexToken"}; 400
                                       "access_denied" for a wrong identifier, 404
                                       for an unknown id
  POST /tillnexes/ID/peripherals       needs "Authorization: Bearer TOKEN"
                                       (else 401 {"error":"unauthorized"}); body
                                       {"identifier", "name", "type"}; records the
                                       peripheral (again for the same identifier:
                                       updated)

Admin (the operator's side; never misbehaves):
  POST /admin/attach   {"activationCode": "ABCD-2345", "store": "shop 1"}
                       attaches the box with that code to a store; with
                       {"activationCodes": ["ABCD-2345", ...]} many boxes at
                       once: {"attached": [ids], "unknown": [codes]}
  GET  /admin/boxes           the registered boxes
  GET  /admin/peripherals     the registered peripherals, each with how many
                              requests registered it ("registrations")
  GET  /admin/mode            the current mode
  POST /admin/mode     {"mode": "slow", "delayMs": 7000}
                       {"mode": "normal", "registrationDelayMs": 3000}: each
                       peripheral registration waits that long first
  GET  /admin/stats           the API requests so far: {"total", "byKind"
                              (reachability, register, poll, peripheral),
                              "perSecond": [[epoch second, count], ...] for
                              the last ten minutes}

Modes (for the API only; the operation itself still takes effect):
  normal     answer as a real back-end would
  slow       wait --delay-ms (or "delayMs"), then answer normally
  html       status 502 with an HTML error page
  error500   status 500 with the body "{}"
  truncated  the normal answer cut in the middle of its JSON
  huge       status 200 with a 2 MiB JSON body

Example:
  tillnex-backend-sim --port 8080 &
  TILLNEX_CORE_API_URL=http://127.0.0.1:8080/ tillnex -v
  curl -s localhost:8080/admin/boxes
  curl -s -d '{"activationCode":"ABCD-2345"}' localhost:8080/admin/attach
)";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::vector<std::string> connectionStrings;  // none given: the default
  bool quiet = false;
  backend_sim::Mode mode = backend_sim::Mode::kNormal;
  long long firstId = 1;
  long long delayMs = 10000;
  std::string tokenPrefix;
};

bool parseNumber(std::string_view text, long long& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Returns 0 to go on, or the exit status (0 after --help, 2 for bad usage).
int parseOptions(int argc, char** argv, Options& options, bool& done) {
  done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      done = true;
      return 0;
    }
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tillnex-backend-sim: unknown option or missing value: %s\n", argv[i]);
      return 2;
    }
    std::string value = argv[++i];
    long long number = 0;
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port" && parseNumber(value, number) && number <= 65535) {
      options.port = static_cast<int>(number);
    } else if (arg == "--connection-string") {
      options.connectionStrings.push_back(value);
    } else if (arg == "--mode" && backend_sim::ParseMode(value, options.mode)) {
    } else if (arg == "--delay-ms" && parseNumber(value, number)) {
      options.delayMs = number;
    } else if (arg == "--first-id" && parseNumber(value, number) && number > 0) {
      options.firstId = number;
    } else if (arg == "--token-prefix") {
      options.tokenPrefix = value;
    } else {
      std::fprintf(stderr, "tillnex-backend-sim: bad option %s %s (see --help)\n", argv[i - 1],
                   value.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool done = false;
  if (int status = parseOptions(argc, argv, options, done); status != 0 || done) return status;

  // Signals are taken by one thread with sigwait, so they are blocked before
  // the server starts its workers (which inherit the mask).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (options.connectionStrings.empty()) {
    options.connectionStrings.push_back("amqp://guest:guest@127.0.0.1:5672/");
  }
  backend_sim::Backend backend(options.connectionStrings, options.mode,
                               std::chrono::milliseconds(options.delayMs), options.firstId);
  backend.SetTokenPrefix(options.tokenPrefix);
  httplib::Server server;
  backend.Install(server);
  if (!options.quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(options.host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "tillnex-backend-sim: cannot listen on %s:%d: %s\n", options.host.c_str(),
                 options.port, std::strerror(errno));
    return 1;
  }
  std::printf("listening on %s:%d\n", options.host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    signalled = true;
    backend.Stop();
    server.stop();
  });
  bool served = server.listen_after_bind();
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);  // the server failed by itself
  stopper.join();
  return served ? 0 : 1;
}
