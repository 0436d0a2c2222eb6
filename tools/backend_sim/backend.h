// The simulated back-end: the API the agent calls, an operator's admin side,
// and switchable misbehaviour. All state lives in memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace backend_sim {

// How the API endpoints answer (the admin endpoints always behave).
enum class Mode {
  kNormal,     // as a real back-end would
  kSlow,       // wait the delay, then answer normally
  kHtml,       // status 502 with an HTML error page
  kError500,   // status 500 with the body "{}"
  kTruncated,  // the normal answer cut in the middle of its JSON
  kHuge,       // a 2 MiB JSON answer
};

bool ParseMode(const std::string& text, Mode& mode);
const char* ModeName(Mode mode);

struct Box {
  long long TillnexId = 0;
  std::string ConnectionString;  // handed out once attached
  std::string DeviceIdentifier;
  std::string ActivationCode;
  bool Attached = false;
  std::string Store;
  std::string Token;  // handed out once attached
};

struct RegisteredPeripheral {
  long long TillnexPeripheralId = 0;
  long long TillnexId = 0;
  std::string Identifier;
  std::string Name;
  std::string Type;
  int Registrations = 0;  // how many requests registered it
};

// The requests the agents made (the API, not the admin side): how many of
// each kind since the start, and how many in each second of the last ten
// minutes (epoch seconds).
struct RequestCounts {
  std::map<std::string, long long> ByKind;  // "reachability", "register", "poll", "peripheral"
  long long Total = 0;
  std::map<long long, long long> PerSecond;
};

// Thread-safe: the HTTP server calls the handlers from its worker threads.
class Backend {
 public:
  // Boxes get the connection strings in turn, in the order they register
  // (the first box the first string, and so on), so that a fleet spreads over
  // several brokers. There must be at least one.
  Backend(std::vector<std::string> connectionStrings, Mode mode, std::chrono::milliseconds delay,
          long long firstId = 1);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Tokens handed out from now on begin with this text (any bytes: quotes,
  // "#", "$" ... to try how a box stores them).
  void SetTokenPrefix(std::string prefix);

  // Adds every route to server. The backend must outlive the server's use.
  void Install(httplib::Server& server);

  // Wakes up answers that are waiting in slow mode; they then answer at once.
  void Stop();

  RequestCounts Counts();

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };

  Answer autoRegister();
  Answer token(long long tillnexId, const std::string& body);
  Answer registerPeripheral(long long tillnexId, const std::string& authorization,
                            const std::string& body);
  Answer attach(const std::string& body);
  // Attaches the box with that code (under mu_); false for an unknown code.
  bool attachLocked(const std::string& code, const std::string& store, Box** attached);
  Answer listBoxes();
  Answer listPeripherals();
  Answer setMode(const std::string& body);
  Answer currentMode();
  Answer stats();
  // Counts one request of the API.
  void count(const char* kind);
  void delayRegistration();

  // Applies the current misbehaviour to an answer of the API.
  Answer misbehave(Answer normal);
  std::string randomText(const char* alphabet, int length);

  const std::vector<std::string> connectionStrings_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Mode mode_;
  std::chrono::milliseconds delay_;
  // How long a peripheral registration waits before it is recorded, in any
  // mode (for races between two registrations of one device).
  std::chrono::milliseconds registrationDelay_{0};
  std::map<long long, Box> boxes_;
  std::map<std::string, long long> byCode_;  // activation code -> box id; codes are distinct
  RequestCounts counts_;
  std::vector<RegisteredPeripheral> peripherals_;
  const long long firstId_;
  long long nextBoxId_ = 1;
  long long nextPeripheralId_ = 1;
  std::mt19937_64 random_;
  std::string tokenPrefix_;
};

}  // namespace backend_sim
