/*
 * Builds a Config from named variables. Each field name becomes a TILLNEX_ variable name, is
 * looked up through a caller-given function and is converted: TillnexId as a signed integer with
 * optional sign, base prefix and underscores, and Peripherals as a comma list. BindConfigFrom
 * binds the fields in struct order and stops at the first required one that is missing or
 * unparsable. BindConfig does the same over getenv, and ConfigVariableNames lists the seven
 * required names in that order.
 */
#include "tillnex/env_binding.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tillnex {
namespace {

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base used here, so any non-digit fails the d >= base check in
  // ParseTillnexId.
  return 99;
}

// Underscores may only stand between digits, or between the base prefix and a
// digit.
bool underscoresWellPlaced(std::string_view digits, bool afterPrefix) {
  // "1_000" and "0x_ff" pass, while "_1", "1__0" and "1_" fail.
  char previous = afterPrefix ? '0' : '^';  // '0' digit or prefix, '_' underscore, '^' start
  for (char c : digits) {
    if (c == '_') {
      if (previous != '0') return false;
      previous = '_';
    } else {
      previous = '0';
    }
  }
  return previous != '_';
}

}  // namespace

std::string EnvVarName(std::string_view prefix, std::string_view fieldName) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < fieldName.size()) {
    std::size_t start = i;
    if (!isCapital(fieldName[i])) {
      while (i < fieldName.size() && !isCapital(fieldName[i])) ++i;
      words.push_back(fieldName.substr(start, i - start));
      continue;
    }
    while (i < fieldName.size() && isCapital(fieldName[i])) ++i;
    std::size_t capitals = i - start;
    // tail is true when something follows the capital run; a run that ends the name, such as "ID"
    // in "TillnexID", stays one word.
    bool tail = i < fieldName.size();
    while (i < fieldName.size() && !isCapital(fieldName[i])) ++i;
    if (tail && capitals >= 2) {
      // "HTTPServer": the last capital starts the next word.
      words.push_back(fieldName.substr(start, capitals - 1));
      words.push_back(fieldName.substr(start + capitals - 1, i - (start + capitals - 1)));
    } else {
      words.push_back(fieldName.substr(start, i - start));
    }
  }
  // Prefix "tillnex" and field "CoreApiUrl" give TILLNEX_CORE_API_URL. Digits are not capitals, so
  // they stay in the word before them.
  std::string name = upper(prefix);
  for (std::string_view word : words) name.append("_").append(upper(word));
  return name;
}

common::Result<common::TillnexId> ParseTillnexId(std::string_view text) {
  if (text.empty()) return common::Fail("invalid syntax");
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return common::Fail("invalid syntax");
  int base = 10;
  bool prefixed = false;
  // At least three characters are needed, so "0x" alone is not a prefix: it falls to the octal
  // branch, where "x" fails as a digit.
  if (rest.size() >= 3 && rest[0] == '0' && (lower(rest[1]) == 'x' || lower(rest[1]) == 'o' || lower(rest[1]) == 'b')) {
    base = lower(rest[1]) == 'x' ? 16 : lower(rest[1]) == 'o' ? 8 : 2;
    rest.remove_prefix(2);
    prefixed = true;
  } else if (rest[0] == '0') {
    base = 8;
    rest.remove_prefix(1);
    prefixed = true;  // the leading "0" counts as a prefix for underscores
  }
  // Past this check every remaining text holds a digit candidate, except a
  // bare "0" (base 8, nothing after it), which is zero.
  if (!underscoresWellPlaced(rest, prefixed)) return common::Fail("invalid syntax");

  // A minus sign allows a magnitude one larger than the positive maximum, that is 2^63.
  const unsigned long long limit = negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                                            : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  unsigned long long value = 0;
  bool outOfRange = false;
  for (char c : rest) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return common::Fail("invalid syntax");
    // Scanning goes on after an overflow, so a bad digit later on reports invalid syntax rather
    // than out of range.
    if (outOfRange) continue;
    // In base 10 with value 922337203685477580: d = 7 gives (limit - 7) / 10 = 922337203685477580,
    // which is not greater, so the value becomes the maximum. d = 8 gives 922337203685477579,
    // which is smaller, so the value is out of range.
    if (value > (limit - static_cast<unsigned long long>(d)) / static_cast<unsigned long long>(base)) {
      outOfRange = true;
      continue;
    }
    value = value * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
  }
  if (outOfRange) return common::Fail("value out of range");
  // The negation is done in unsigned arithmetic, where the magnitude 2^63 of
  // "-9223372036854775808" does not overflow.
  if (negative) return static_cast<common::TillnexId>(0ULL - value);
  return static_cast<common::TillnexId>(value);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> entries;
  // An all-blank text is an empty list. Otherwise every comma splits, entries are not trimmed and
  // empty ones are kept: "a,,b" gives "a", "", "b", and " a" keeps its space.
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return entries;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      entries.emplace_back(text.substr(start));
      break;
    }
    entries.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return entries;
}

common::Result<Config> BindConfigFrom(const EnvLookup& lookup) {
  Config config;
  auto text = [&](std::string_view field, std::string& out) -> common::Status {
    std::string name = EnvVarName("tillnex", field);
    std::optional<std::string> value = lookup(name);
    // Only an absent variable fails; a variable set to an empty value binds as empty.
    if (!value) return common::Fail(fmt::format("required key {} missing value", name));
    out = std::move(*value);
    return {};
  };

  // The order of these calls decides which missing key is reported when several are absent.
  if (auto s = text("ConnectionString", config.ConnectionString); !s) return std::unexpected(s.error());

  std::string id;
  if (auto s = text("TillnexId", id); !s) return std::unexpected(s.error());
  auto parsed = ParseTillnexId(id);
  if (!parsed) {
    return common::Fail(fmt::format("assigning {} to TillnexId: converting '{}' to type int64: {}",
                                    EnvVarName("tillnex", "TillnexId"), id, parsed.error().text));
  }
  config.TillnexId = *parsed;

  if (auto s = text("Identifier", config.Identifier); !s) return std::unexpected(s.error());
  if (auto s = text("ActivationCode", config.ActivationCode); !s) return std::unexpected(s.error());
  std::string peripherals;
  if (auto s = text("Peripherals", peripherals); !s) return std::unexpected(s.error());
  config.Peripherals = SplitList(peripherals);
  if (auto s = text("Token", config.Token); !s) return std::unexpected(s.error());
  if (auto s = text("CoreApiUrl", config.CoreApiUrl); !s) return std::unexpected(s.error());
  // Optional: unset means the default.
  if (auto v = lookup(EnvVarName("tillnex", "PrintConfirmation"))) config.PrintConfirmation = std::move(*v);
  return config;
}

// Lists the seven required names in binding order; the optional PrintConfirmation is left out.
std::vector<std::string> ConfigVariableNames() {
  std::vector<std::string> names;
  for (const char* field :
       {"ConnectionString", "TillnexId", "Identifier", "ActivationCode", "Peripherals", "Token", "CoreApiUrl"}) {
    names.push_back(EnvVarName("tillnex", field));
  }
  return names;
}

common::Result<Config> BindConfig() {
  // The lookup reads the process environment through getenv, not a LoadedEnvironment.
  return BindConfigFrom([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tillnex
