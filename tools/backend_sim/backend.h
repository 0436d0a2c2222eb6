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

// Thread-safe: the HTTP server calls the handlers from its worker threads.
class Backend {
 public:
  Backend(std::string connectionString, Mode mode, std::chrono::milliseconds delay,
          long long firstId = 1);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Adds every route to server. The backend must outlive the server's use.
  void Install(httplib::Server& server);

  // Wakes up answers that are waiting in slow mode; they then answer at once.
  void Stop();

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
  Answer listBoxes();
  Answer listPeripherals();
  Answer setMode(const std::string& body);
  Answer currentMode();
  void delayRegistration();

  // Applies the current misbehaviour to an answer of the API.
  Answer misbehave(Answer normal);
  std::string randomText(const char* alphabet, int length);

  const std::string connectionString_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Mode mode_;
  std::chrono::milliseconds delay_;
  // How long a peripheral registration waits before it is recorded, in any
  // mode (for races between two registrations of one device).
  std::chrono::milliseconds registrationDelay_{0};
  std::map<long long, Box> boxes_;
  std::vector<RegisteredPeripheral> peripherals_;
  long long nextBoxId_ = 1;
  long long nextPeripheralId_ = 1;
  std::mt19937_64 random_;
};

}  // namespace backend_sim
