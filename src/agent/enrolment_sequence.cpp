#include "agent/enrolment_sequence.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/box_status.h"
#include "agent/served_queues.h"
#include "common/log.h"
#include "common/url_text.h"
#include "rabbitmq/connection.h"
#include "tillnex/box_queue.h"
#include "tillnex/config.h"
#include "tillnex/enrolment.h"

namespace agent {
namespace {

// Says once per address, the first time the agent uses it, that the box's
// secrets cross the network without TLS. Nothing is refused: deployments may
// rely on such an address. Runs on the main loop and the hot-plug task.
void noteWithoutTls(std::string_view peer, const std::string& url, std::string_view secrets) {
  if (!common::SendsInClear(url)) return;
  static std::mutex mu;
  static auto* told = new std::set<std::string>;  // never destroyed: other threads may log at exit
  {
    std::lock_guard lock(mu);
    if (!told->insert(url).second) return;
  }
  logging::Printf("{} {} is used without TLS: {} travel in clear", peer,
                  logging::Excerpt(common::MaskUrlPassword(url)), secrets);
}

// Whether the last reachability check failed, and whether the notice of the
// current outage has been printed. Both are cleared when the back-end answers
// again, so each outage costs one receipt, not one per check.
std::atomic<bool> offline{false};
std::atomic<bool> outageNoticePrinted{false};

// The latest reachability check, for the status report.
std::mutex backendCheckMu;
std::optional<BackendCheck> backendCheck;  // guarded by backendCheckMu

void noteBackendCheck(bool reachable) {
  std::lock_guard lock(backendCheckMu);
  backendCheck = BackendCheck{reachable, std::chrono::system_clock::now()};
}

}  // namespace

std::optional<BackendCheck> lastBackendCheck() {
  std::lock_guard lock(backendCheckMu);
  return backendCheck;
}

bool isActivated() { return !configSnapshot().Identifier.empty(); }
bool isConnected() { return !configSnapshot().ConnectionString.empty(); }
bool isAuthed() { return !configSnapshot().Token.empty(); }

bool isOnline() {
  noteWithoutTls("Back-end", configSnapshot().CoreApiUrl,
                 "the device identifier, the token and the broker password");
  const bool reachable = tillnex::CanPhoneHome(configSnapshot());
  noteBackendCheck(reachable);
  if (reachable) {
    outageNoticePrinted.store(false);
    if (offline.exchange(false)) logging::Print("Internet connection restored");
    return true;
  }
  offline.store(true);
  static constexpr const char* kOffline = "No internet connection";
  logging::Print(kOffline);
  // The notice goes on paper at the first failed check at which a printer is
  // known; a printer that was unplugged is no longer known (hot-plug handler).
  peripheral::Peripheral printer = lineprintSnapshot();
  if (printer.CanPrint && !outageNoticePrinted.exchange(true)) printer.Println(kOffline);
  return false;
}

common::Result<std::string> activateTillnex() {
  SharedState& s = State();
  std::optional<apispec::TillnexAutoRegisterResponse> answer;
  {
    common::MutexLock lock(s.mu);
    answer = s.pendingRegistration;
  }
  if (!answer) {
    auto registered = tillnex::RegisterTillnex(configSnapshot());
    if (!registered) return std::unexpected(registered.error());
    if (registered->ActivationCode.empty()) return common::Fail("unable to fetch new auth token");
    answer = std::move(*registered);
  }

  common::MutexLock lock(s.mu);
  const tillnex::Config current = s.config;
  auto written = tillnex::WriteConfig(answer->DeviceIdentifier, answer->ActivationCode,
                                      std::to_string(answer->TillnexId), "", current.Peripherals,
                                      current.Token);
  if (!written) {
    // The back-end has counted this box already: the answer is stored by a
    // later check rather than asked for again, which would leave a second
    // box there whose code nobody ever sees.
    s.pendingRegistration = std::move(answer);
    return std::unexpected(written.error());
  }
  s.pendingRegistration.reset();
  loadEnvConfigLocked(s);
  return answer->ActivationCode;
}

common::Status awaitConnection() {
  SharedState& s = State();
  bool print = false;
  peripheral::Peripheral printer;
  std::string code;
  {
    common::MutexLock lock(s.mu);
    if (s.lineprint.CanPrint && !s.activationCodePrinted) {
      print = true;
      printer = s.lineprint;
      code = s.config.ActivationCode;
      s.activationCodePrinted = true;
    }
  }
  if (print) printer.PrintActivationCode(code);

  auto connectionString = tillnex::PollingConnectionString(configSnapshot());
  if (!connectionString) return std::unexpected(connectionString.error());

  common::MutexLock lock(s.mu);
  const tillnex::Config current = s.config;
  auto written = tillnex::WriteConfig(current.Identifier, current.ActivationCode,
                                      std::to_string(current.TillnexId), *connectionString,
                                      current.Peripherals, current.Token);
  if (written) loadEnvConfigLocked(s);
  return written;
}

common::Status fetchToken() {
  const std::string token = tillnex::TillnexToken(configSnapshot());

  SharedState& s = State();
  common::MutexLock lock(s.mu);
  const tillnex::Config current = s.config;
  auto written = tillnex::WriteConfig(current.Identifier, current.ActivationCode,
                                      std::to_string(current.TillnexId), current.ConnectionString,
                                      current.Peripherals, token);
  if (written) loadEnvConfigLocked(s);
  return written;
}

common::Status connectMessageQueue() {
  noteWithoutTls("Message queue", configSnapshot().ConnectionString,
                 "the broker password and the requests");
  auto conn = rabbitmq::Dial(configSnapshot().ConnectionString);
  if (!conn) {
    logging::Printf("{}: {}", "Failed to connect to message queue", conn.error().text);
    return std::unexpected(conn.error());
  }
  SharedState& s = State();
  common::MutexLock lock(s.mu);
  s.conn = *conn;
  return {};
}

bool isTillnexConnected() {
  const std::string queue = tillnex::GetQueue(configSnapshot());
  // A queue this process serves needs no question to the broker.
  if (Served().Contains(queue)) return true;
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (!conn) return false;
  return tillnex::IsConnectedToMessageQueue(*conn, queue);
}

void addTillnex() {
  const std::string queue = tillnex::GetQueue(configSnapshot());
  std::shared_ptr<rabbitmq::Connection> conn = connSnapshot();
  if (!conn) return;
  // Nothing is started when this process serves the queue already.
  ServedQueue entry;
  entry.Queue = queue;
  entry.Kind = ServedKind::kBox;
  (void)startService(conn, std::move(entry),
                     [](const rabbitmq::Request& request) { return tillnex::Action(request.Body, statusText); });
}

}  // namespace agent
