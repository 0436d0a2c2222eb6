#include "box_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "amqp_request.h"
#include "common/url_text.h"
#include "tillnex/config.h"
#include "tillnex/env_binding.h"

namespace ctl {
namespace fs = std::filesystem;

namespace {

std::string valueOf(const tillnex::EnvMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

common::Result<BoxState> ReadBoxState(const fs::path& dir) {
  const fs::path file = dir / tillnex::kConfigFile;
  std::error_code ec;
  if (!fs::exists(file, ec))
    return common::Fail(fmt::format(
        "no {} in {}: the agent has not run in this directory yet (give its working directory "
        "with --dir)",
        tillnex::kConfigFile, dir.string()));
  if (access(file.c_str(), R_OK) != 0)
    return common::Fail(fmt::format("cannot read {}: permission denied (run as root or as the "
                                    "agent's user)",
                                    file.string()));
  auto map = tillnex::ReadEnvFile(file.string());
  if (!map) return common::Fail(fmt::format("cannot read {}: {}", file.string(), map.error().text));
  BoxState state;
  state.id = valueOf(*map, "TILLNEX_TILLNEX_ID");
  if (state.id.empty()) state.id.push_back('0');  // no id yet
  state.identifier = valueOf(*map, "TILLNEX_IDENTIFIER");
  state.activationCode = valueOf(*map, "TILLNEX_ACTIVATION_CODE");
  state.connectionString = valueOf(*map, "TILLNEX_CONNECTION_STRING");
  state.peripherals = tillnex::SplitList(valueOf(*map, "TILLNEX_PERIPHERALS"));
  state.token = valueOf(*map, "TILLNEX_TOKEN");
  return state;
}

common::Result<std::string> BrokerUrlFromDir(const fs::path& dir) {
  auto state = ReadBoxState(dir);
  if (!state) return std::unexpected(state.error());
  if (state->connectionString.empty())
    return common::Fail(fmt::format(
        "{} holds no broker connection string yet: the box is not attached to a store (see "
        "'tillnex-ctl status'), or give the broker with --url-file or TILLNEX_CTL_URL",
        (dir / tillnex::kConfigFile).string()));
  return state->connectionString;
}

common::Result<std::string> BrokerUrlFromFile(const std::string& path) {
  std::string line;
  if (path == "-") {
    std::getline(std::cin, line);
  } else {
    std::ifstream in(path);
    if (!in)
      return common::Fail(
          fmt::format("cannot read the broker URL from {}: {}", path, std::strerror(errno)));
    std::getline(in, line);
  }
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos)
    return common::Fail(fmt::format("{} holds no broker URL on its first line",
                                    path == "-" ? "standard input" : path));
  return line.substr(first, last - first + 1);
}

std::string BoxQueue(const std::string& id) { return id + "-main"; }

std::string PeripheralQueue(const std::string& id, const std::string& vendorId,
                            const std::string& productId) {
  return fmt::format("{}-{}-{}", id, vendorId, productId);
}

std::string MaskSecret(const std::string& secret) {
  if (secret.empty()) return "(none)";
  return fmt::format("set ({} characters, not shown)", secret.size());
}

std::string CleartextNote(const std::string& url, const std::string& secrets) {
  if (!common::SendsInClear(url)) return "";
  return fmt::format("  (without TLS: {} travel in clear)", secrets);
}

std::string EnrolmentStage(const BoxState& state) {
  if (state.id == "0" || state.identifier.empty())
    return "not registered with the back-end yet (the agent registers itself once it reaches "
           "the back-end)";
  if (state.connectionString.empty())
    return fmt::format(
        "waiting to be attached to a store: enter activation code {} at the back-end",
        state.activationCode.empty() ? "(none)" : state.activationCode);
  if (state.token.empty()) return "attached; waiting for its token from the back-end";
  return "enrolled: attached to a store, broker connection string and token held";
}

std::string StatusReport(const fs::path& dir, const BoxState& state) {
  std::string out;
  auto line = [&](const std::string& label, const std::string& value) {
    out += fmt::format("{:<19}{}\n", label, value);
  };
  line("working directory", dir.string());
  std::error_code ec;
  line(".env", fs::exists(dir / ".env", ec) ? "present" : "MISSING (the agent cannot start without it)");
  if (fs::exists(dir / ".env", ec)) {
    auto env = tillnex::ReadEnvFile((dir / ".env").string());
    if (!env) {
      line("back-end", fmt::format("(cannot read .env: {})", env.error().text));
    } else if (std::string url = valueOf(*env, "TILLNEX_CORE_API_URL"); url.empty()) {
      line("back-end", "(no TILLNEX_CORE_API_URL in .env)");
    } else {
      line("back-end",
           MaskUrlPassword(url) +
               CleartextNote(url, "the device identifier, the token and the broker password"));
    }
  }
  line("allow-list", fs::exists(dir / "allowed_peripherals.txt", ec)
                         ? "allowed_peripherals.txt present"
                         : "no allowed_peripherals.txt: every USB device is admitted");
  line("state", EnrolmentStage(state));
  line("box id", state.id);
  // With the box id, the identifier fetches the token and the broker password
  // from the back-end: a secret like them.
  line("identifier", MaskSecret(state.identifier));
  line("activation code", state.activationCode.empty() ? "(none)" : state.activationCode);
  line("broker", state.connectionString.empty()
                     ? "(none)"
                     : MaskUrlPassword(state.connectionString) +
                           CleartextNote(state.connectionString,
                                         "the broker password and the requests"));
  line("token", MaskSecret(state.token));
  line("box queue", BoxQueue(state.id));
  if (state.peripherals.empty()) {
    line("peripherals", "(none registered)");
  }
  for (std::size_t i = 0; i < state.peripherals.size(); ++i) {
    const std::string& entry = state.peripherals[i];
    std::string text = entry.size() < 8
                           ? fmt::format("{} (malformed entry, ignored by the agent)", entry)
                           : fmt::format("{}:{}  queue {}", entry.substr(0, 4), entry.substr(4, 4),
                                         PeripheralQueue(state.id, entry.substr(0, 4),
                                                         entry.substr(4, 4)));
    line(i == 0 ? "peripherals" : "", text);
  }
  return out;
}

}  // namespace ctl
