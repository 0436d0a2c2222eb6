#include "live_status.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ctl {
namespace {

using nlohmann::json;

// The text with every control character shown as "?".
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string text(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "?";
  const json& v = object[key];
  if (v.is_string()) return printable(v.get<std::string>());
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "?";
}

// nullopt when the field is missing or not a boolean.
std::optional<bool> flag(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_boolean()) return std::nullopt;
  return object[key].get<bool>();
}

std::string yesNo(const json& object, const char* key, const char* yes, const char* no) {
  auto f = flag(object, key);
  return f ? (*f ? yes : no) : "?";
}

std::string duration(const json& doc) {
  if (!doc.contains("uptimeSeconds") || !doc["uptimeSeconds"].is_number_integer()) return "?";
  long long s = doc["uptimeSeconds"].get<long long>();
  if (s < 0) return "?";
  const long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
  s %= 60;
  if (d > 0) return fmt::format("{}d {}h {}m", d, h, m);
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

std::string kindWords(const std::string& kind) {
  if (kind == "receipt_printer") return "receipt printer";
  if (kind == "cash_drawer") return "cash drawer";
  return kind;
}

std::string printerLine(const json& printer) {
  const std::string state = text(printer, "state");
  std::string line = fmt::format("print queue {}: {}", text(printer, "queue"), state);
  if (state == "missing") return line + " (no such CUPS queue: create it with tillnex-setup-printer)";
  if (state == "unknown") return line + fmt::format(" (the spooler did not say: {})", text(printer, "error"));
  line += ", " + yesNo(printer, "acceptingJobs", "accepting jobs", "NOT accepting jobs");
  line += ", " + text(printer, "jobsWaiting") + " job(s) waiting";
  std::string reasons;
  if (printer.contains("reasons") && printer["reasons"].is_array()) {
    for (const json& r : printer["reasons"]) {
      if (!r.is_string()) continue;
      reasons += (reasons.empty() ? "" : ", ") + printable(r.get<std::string>());
    }
  }
  return line + "; reasons: " + (reasons.empty() ? "none" : reasons);
}

std::string drawerLine(const json& drawer) {
  std::string line = "drawer " + text(drawer, "state");
  if (flag(drawer, "stale").value_or(false)) {
    const bool known = drawer.contains("since") && drawer["since"].is_string();
    line += known ? fmt::format(" (as last read at {}; not read now: a request on its queue is being handled)",
                                text(drawer, "since"))
                  : " (never read yet; not read now: a request on its queue is being handled)";
  }
  return line;
}

}  // namespace

std::string LiveStatusReport(const std::string& document) {
  const json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "agent              answered, but not with a status document\n";
  std::string out;
  auto line = [&](const std::string& label, const std::string& value) {
    out += fmt::format("{:<19}{}\n", label, value);
  };
  line("agent", fmt::format("answering: version {}, up {}", text(doc, "version"), duration(doc)));
  line("enrolment", text(doc, "enrolment"));
  const json backend = doc.value("backend", json::object());
  const bool checked = backend.is_object() && backend.contains("lastCheck") && backend["lastCheck"].is_string();
  line("back-end now", checked ? fmt::format("{} (checked {})", yesNo(backend, "reachable", "reachable", "NOT reachable"),
                                             text(backend, "lastCheck"))
                               : "not checked yet");
  line("broker now", yesNo(doc.value("broker", json::object()), "connected", "connected", "NOT connected"));
  const json peripherals = doc.value("peripherals", json::array());
  if (!peripherals.is_array() || peripherals.empty()) line("devices now", "(none)");
  bool first = true;
  for (const json& p : peripherals.is_array() ? peripherals : json::array()) {
    const std::string name = text(p, "name");
    line(first ? "devices now" : "",
         fmt::format("{}:{}  {}{}  queue {}", text(p, "vendorId"), text(p, "productId"), kindWords(text(p, "kind")),
                     name.empty() || name == "?" ? "" : " \"" + name + "\"", text(p, "queue")));
    first = false;
    std::string state = yesNo(p, "served", "served", "NOT served") + ", " +
                        yesNo(p, "connected", "plugged in", "NOT plugged in");
    if (flag(p, "requestInHand").value_or(false)) state += ", handling a request";
    line("", "  " + state);
    if (p.contains("printer") && p["printer"].is_object()) line("", "  " + printerLine(p["printer"]));
    if (p.contains("drawer") && p["drawer"].is_object()) line("", "  " + drawerLine(p["drawer"]));
  }
  return out;
}

}  // namespace ctl
