#include "backend.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace backend_sim {
namespace {

using nlohmann::json;

constexpr std::size_t kHugeSize = 2 << 20;  // 2 MiB

std::string errorBody(const std::string& code) { return json{{"error", code}}.dump(); }

json boxView(const Box& box) {
  return {{"tillnexId", box.TillnexId},         {"deviceIdentifier", box.DeviceIdentifier},
          {"activationCode", box.ActivationCode}, {"attached", box.Attached},
          {"store", box.Store},          {"connectionString", box.ConnectionString}};
}

bool parseId(const std::string& text, long long& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parses a request body as a JSON object; false when it is not one.
bool parseObject(const std::string& body, json& object) {
  object = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return object.is_object();
}

std::string textOf(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool ParseMode(const std::string& text, Mode& mode) {
  static const std::map<std::string, Mode> kModes = {
      {"normal", Mode::kNormal},       {"slow", Mode::kSlow},
      {"html", Mode::kHtml},           {"error500", Mode::kError500},
      {"truncated", Mode::kTruncated}, {"huge", Mode::kHuge},
  };
  auto it = kModes.find(text);
  if (it == kModes.end()) return false;
  mode = it->second;
  return true;
}

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kNormal: return "normal";
    case Mode::kSlow: return "slow";
    case Mode::kHtml: return "html";
    case Mode::kError500: return "error500";
    case Mode::kTruncated: return "truncated";
    case Mode::kHuge: return "huge";
  }
  return "normal";
}

Backend::Backend(std::vector<std::string> connectionStrings, Mode mode,
                 std::chrono::milliseconds delay, long long firstId)
    : connectionStrings_(connectionStrings.empty() ? std::vector<std::string>{""}
                                                   : std::move(connectionStrings)),
      mode_(mode),
      delay_(delay),
      firstId_(firstId),
      nextBoxId_(firstId),
      random_(std::random_device{}()) {}

void Backend::SetTokenPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  tokenPrefix_ = std::move(prefix);
}

void Backend::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

std::string Backend::randomText(const char* alphabet, int length) {
  std::string_view letters(alphabet);
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string out;
  for (int i = 0; i < length; ++i) out += letters[pick(random_)];
  return out;
}

Backend::Answer Backend::misbehave(Answer normal) {
  Mode mode;
  std::chrono::milliseconds delay;
  {
    std::unique_lock lock(mu_);
    mode = mode_;
    delay = delay_;
    if (mode == Mode::kSlow) wake_.wait_for(lock, delay, [this] { return stopping_; });
  }
  switch (mode) {
    case Mode::kNormal:
    case Mode::kSlow:
      return normal;
    case Mode::kHtml:
      return {502,
              "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
              "<body><h1>Bad Gateway</h1><p>The upstream server is not answering.</p></body></html>\n",
              "text/html"};
    case Mode::kError500:
      return {500, "{}"};
    case Mode::kTruncated:
      normal.body.resize(normal.body.size() / 2);
      return normal;
    case Mode::kHuge:
      return {200, "{\"padding\":\"" + std::string(kHugeSize, 'x') + "\"}"};
  }
  return normal;
}

void Backend::count(const char* kind) {
  const long long second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::lock_guard lock(mu_);
  ++counts_.ByKind[kind];
  ++counts_.Total;
  ++counts_.PerSecond[second];
  constexpr long long kKeepSeconds = 600;
  while (!counts_.PerSecond.empty() && counts_.PerSecond.begin()->first <= second - kKeepSeconds) {
    counts_.PerSecond.erase(counts_.PerSecond.begin());
  }
}

RequestCounts Backend::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

Backend::Answer Backend::stats() {
  RequestCounts counts = Counts();
  json perSecond = json::array();
  for (const auto& [second, n] : counts.PerSecond) perSecond.push_back({second, n});
  return {200, json{{"total", counts.Total}, {"byKind", counts.ByKind}, {"perSecond", perSecond}}.dump()};
}

Backend::Answer Backend::autoRegister() {
  std::lock_guard lock(mu_);
  Box box;
  box.TillnexId = nextBoxId_++;
  box.ConnectionString =
      connectionStrings_[static_cast<std::size_t>(box.TillnexId - firstId_) % connectionStrings_.size()];
  // Codes are distinct: the operator attaches a box by its code alone.
  do {
    box.ActivationCode = randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4) + "-" +
                         randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4);
  } while (byCode_.contains(box.ActivationCode));
  byCode_[box.ActivationCode] = box.TillnexId;
  const char* hex = "0123456789abcdef";
  box.DeviceIdentifier = randomText(hex, 8) + "-" + randomText(hex, 4) + "-" + randomText(hex, 4) +
                         "-" + randomText(hex, 4) + "-" + randomText(hex, 12);
  boxes_[box.TillnexId] = box;
  return {200, json{{"activationCode", box.ActivationCode},
                    {"deviceIdentifier", box.DeviceIdentifier},
                    {"tillnexId", box.TillnexId}}
                   .dump()};
}

Backend::Answer Backend::token(long long tillnexId, const std::string& body) {
  json request;
  if (!parseObject(body, request)) return {400, errorBody("invalid_request")};
  std::lock_guard lock(mu_);
  auto it = boxes_.find(tillnexId);
  if (it == boxes_.end()) return {404, "404 page not found\n", "text/plain"};
  const Box& box = it->second;
  if (textOf(request, "deviceIdentifier") != box.DeviceIdentifier) {
    return {400, errorBody("access_denied")};
  }
  if (!box.Attached) return {400, errorBody("authorization_pending")};
  return {200, json{{"connectionString", box.ConnectionString},
                    {"tillnexId", box.TillnexId},
                    {"tillnexToken", box.Token}}
                   .dump()};
}

Backend::Answer Backend::registerPeripheral(long long tillnexId, const std::string& authorization,
                                            const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = boxes_.find(tillnexId);
  if (it == boxes_.end()) return {404, "404 page not found\n", "text/plain"};
  const Box& box = it->second;
  if (!box.Attached || authorization != "Bearer " + box.Token) {
    return {401, errorBody("unauthorized")};
  }
  json request;
  if (!parseObject(body, request)) return {400, errorBody("invalid_request")};
  RegisteredPeripheral record{0, tillnexId, textOf(request, "identifier"), textOf(request, "name"),
                              textOf(request, "type")};
  if (record.Identifier.empty()) return {400, errorBody("invalid_request")};
  auto same = std::find_if(peripherals_.begin(), peripherals_.end(), [&](const auto& p) {
    return p.TillnexId == tillnexId && p.Identifier == record.Identifier;
  });
  if (same != peripherals_.end()) {
    record.TillnexPeripheralId = same->TillnexPeripheralId;
    record.Registrations = same->Registrations + 1;
    *same = record;
  } else {
    record.TillnexPeripheralId = nextPeripheralId_++;
    record.Registrations = 1;
    peripherals_.push_back(record);
  }
  return {200, json{{"tillnexPeripheralId", record.TillnexPeripheralId},
                    {"identifier", record.Identifier},
                    {"name", record.Name},
                    {"status", "AVAILABLE"},
                    {"type", record.Type}}
                   .dump()};
}

void Backend::delayRegistration() {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, registrationDelay_, [this] { return stopping_; });
}

bool Backend::attachLocked(const std::string& code, const std::string& store, Box** attached) {
  auto found = byCode_.find(code);
  if (code.empty() || found == byCode_.end()) return false;
  Box& box = boxes_[found->second];
  if (!box.Attached) {
    box.Attached = true;
    box.Token = tokenPrefix_ + randomText("0123456789abcdef", 40);
  }
  box.Store = store.empty() ? "demo-store" : store;
  if (attached != nullptr) *attached = &box;
  return true;
}

Backend::Answer Backend::attach(const std::string& body) {
  json request;
  if (!parseObject(body, request)) return {400, errorBody("expected {\"activationCode\": ...}")};
  const std::string store = textOf(request, "store");
  // Many boxes at once: {"activationCodes": [...]}; the answer lists the ids
  // attached and the codes that matched no box.
  if (auto list = request.find("activationCodes"); list != request.end()) {
    if (!list->is_array()) return {400, errorBody("expected {\"activationCodes\": [...]}")};
    json ids = json::array(), unknown = json::array();
    std::lock_guard lock(mu_);
    for (const json& item : *list) {
      const std::string code = item.is_string() ? item.get<std::string>() : std::string();
      Box* box = nullptr;
      if (attachLocked(code, store, &box)) {
        ids.push_back(box->TillnexId);
      } else {
        unknown.push_back(item);
      }
    }
    return {200, json{{"attached", ids}, {"unknown", unknown}}.dump()};
  }
  std::lock_guard lock(mu_);
  Box* box = nullptr;
  if (!attachLocked(textOf(request, "activationCode"), store, &box)) {
    return {404, errorBody("unknown activation code")};
  }
  return {200, boxView(*box).dump()};
}

Backend::Answer Backend::listBoxes() {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& [id, box] : boxes_) list.push_back(boxView(box));
  return {200, list.dump()};
}

Backend::Answer Backend::listPeripherals() {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const auto& p : peripherals_) {
    list.push_back({{"tillnexPeripheralId", p.TillnexPeripheralId},
                    {"tillnexId", p.TillnexId},
                    {"identifier", p.Identifier},
                    {"name", p.Name},
                    {"type", p.Type},
                    {"registrations", p.Registrations}});
  }
  return {200, list.dump()};
}

Backend::Answer Backend::currentMode() {
  std::lock_guard lock(mu_);
  return {200, json{{"mode", ModeName(mode_)},
                    {"delayMs", delay_.count()},
                    {"registrationDelayMs", registrationDelay_.count()}}
                   .dump()};
}

Backend::Answer Backend::setMode(const std::string& body) {
  json request;
  Mode mode;
  if (!parseObject(body, request) || !ParseMode(textOf(request, "mode"), mode)) {
    return {400, errorBody("expected {\"mode\": \"normal|slow|html|error500|truncated|huge\"}")};
  }
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    if (auto it = request.find("delayMs"); it != request.end() && it->is_number_unsigned()) {
      delay_ = std::chrono::milliseconds(it->get<long long>());
    }
    if (auto it = request.find("registrationDelayMs"); it != request.end() && it->is_number_unsigned()) {
      registrationDelay_ = std::chrono::milliseconds(it->get<long long>());
    }
  }
  return currentMode();
}

void Backend::Install(httplib::Server& server) {
  auto reply = [](httplib::Response& res, const Answer& answer) {
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType.c_str());
  };
  // The API, as the agent calls it.
  server.Get("/", [this, reply](const httplib::Request&, httplib::Response& res) {
    count("reachability");
    reply(res, misbehave({200, "tillnex back-end simulator\n", "text/plain"}));
  });
  server.Post("/tillnexes", [this, reply](const httplib::Request&, httplib::Response& res) {
    count("register");
    reply(res, misbehave(autoRegister()));
  });
  server.Post(R"(/tillnexes/(-?\d+))", [this, reply](const httplib::Request& req,
                                                      httplib::Response& res) {
    count("poll");
    long long id = 0;
    reply(res, misbehave(parseId(req.matches[1], id) ? token(id, req.body)
                                                     : Answer{404, "404 page not found\n", "text/plain"}));
  });
  server.Post(R"(/tillnexes/(-?\d+)/peripherals)", [this, reply](const httplib::Request& req,
                                                                  httplib::Response& res) {
    count("peripheral");
    long long id = 0;
    delayRegistration();
    reply(res, misbehave(parseId(req.matches[1], id)
                             ? registerPeripheral(id, req.get_header_value("Authorization"), req.body)
                             : Answer{404, "404 page not found\n", "text/plain"}));
  });
  // The operator's side.
  server.Post("/admin/attach", [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, attach(req.body));
  });
  server.Get("/admin/boxes", [this, reply](const httplib::Request&, httplib::Response& res) {
    reply(res, listBoxes());
  });
  server.Get("/admin/peripherals", [this, reply](const httplib::Request&, httplib::Response& res) {
    reply(res, listPeripherals());
  });
  server.Get("/admin/mode", [this, reply](const httplib::Request&, httplib::Response& res) {
    reply(res, currentMode());
  });
  server.Get("/admin/stats", [this, reply](const httplib::Request&, httplib::Response& res) {
    reply(res, stats());
  });
  server.Post("/admin/mode", [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, setMode(req.body));
  });
}

}  // namespace backend_sim
