/*
 * Reads key=value text into a map one line at a time: each line loses its comments, is split at
 * its separator, and has its key and value cleaned up. Each value is expanded against the lines
 * already read, so a line can build on earlier ones. ReadEnvFile passes a file's content to
 * ParseEnvText, and ProcessEnvironment copies environ once. LoadedEnvironment keeps that copy
 * apart from the values its Load calls add, and Lookup and All give the added values precedence.
 */
#include "tillnex/dotenv.h"

#include <cstring>

#include "common/file.h"

// The process environment as the C runtime holds it; only ProcessEnvironment walks it.
extern char** environ;

namespace tillnex {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Only spaces are trimmed, unlike trimBlanks, so a tab around a value stays part of the value.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Only capitals, digits and underscore count, so "$home" is not a reference and stays as written.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Drops comments: the line is cut at each "#"; the first piece is always kept,
// and so is every piece while a quote opened by a piece with exactly one quote
// of a kind is still open (the closing piece included).
std::string stripComment(std::string_view line) {
  // Without a "#" there is nothing to cut, so the line comes back unchanged whatever its quotes.
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string kept;
  bool first = true;
  bool quoteOpen = false;
  std::size_t start = 0;
  while (true) {
    std::size_t hash = line.find('#', start);
    std::string_view segment = line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool take = first;
    std::size_t doubles = 0, singles = 0;
    for (char c : segment) {
      if (c == '"') ++doubles;
      if (c == '\'') ++singles;
    }
    // "K='p#ss'" is cut into "K='p" and "ss'"; each holds one single quote, so the first opens and
    // the second closes and is taken. "K=a # c" gives "K=a " and " c"; the second holds no quote
    // and nothing is open, so it is dropped.
    if (doubles == 1 || singles == 1) {
      if (quoteOpen) {
        quoteOpen = false;
        take = true;
      } else {
        quoteOpen = true;
      }
    }
    if (quoteOpen) take = true;
    if (take) {
      // Puts back the "#" that the cut removed between two kept pieces.
      if (!first) kept.push_back('#');
      kept.append(segment);
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

// Replaces $NAME and ${NAME} with the values seen earlier in the same file; a
// backslash before "$" keeps the "$" literally and is dropped itself.
std::string expandVariables(std::string_view value, const EnvMap& seen) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t nameStart = i + 1;
    bool braced = nameStart < value.size() && value[nameStart] == '{';
    if (braced) ++nameStart;
    std::size_t nameEnd = nameStart;
    while (nameEnd < value.size() && isNameChar(value[nameEnd])) ++nameEnd;
    bool closed = !braced || (nameEnd < value.size() && value[nameEnd] == '}');
    // An unclosed "${K" or a "$" before a non-name character keeps the "$" and rescans from the
    // next character, so "{K" is copied as text.
    if (nameEnd == nameStart || !closed) {
      out.push_back('$');  // not a variable reference: keep the "$"
      ++i;
      continue;
    }
    auto found = seen.find(std::string(value.substr(nameStart, nameEnd - nameStart)));
    if (found != seen.end()) out.append(found->second);
    // Skips the closing brace of ${NAME}, which the name scan stopped at.
    i = braced ? nameEnd + 1 : nameEnd;
  }
  return out;
}

// Every "\n" becomes a line feed and every "\r" a carriage return, the
// text being read from the left and each pair taken once ...
std::string unescapeDoubleQuoted(std::string_view inside) {
  std::string lineEnds;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    // For "a\\nb", the first backslash is followed by a backslash and is kept; the second,
    // followed by "n", becomes a line feed. That leaves a, a backslash, a line feed and b, and the
    // third pass drops the backslash.
    if (inside[i] == '\\' && i + 1 < inside.size() && inside[i + 1] == 'n') {
      lineEnds.push_back('\n');
      ++i;
      continue;
    }
    lineEnds.push_back(inside[i]);
  }
  std::string returns;
  for (std::size_t i = 0; i < lineEnds.size(); ++i) {
    if (lineEnds[i] == '\\' && i + 1 < lineEnds.size() && lineEnds[i + 1] == 'r') {
      returns.push_back('\r');
      ++i;
      continue;
    }
    returns.push_back(lineEnds[i]);
  }
  // ... then a backslash goes before anything but "$" (a line end just made
  // included: "\\n" gives a line feed).
  std::string out;
  for (std::size_t i = 0; i < returns.size(); ++i) {
    // A backslash before "$" survives so expandVariables still reads "\$" as a literal dollar. A
    // backslash at the very end also stays.
    if (returns[i] == '\\' && i + 1 < returns.size() && returns[i + 1] != '$') {
      out.push_back(returns[i + 1]);
      ++i;
      continue;
    }
    out.push_back(returns[i]);
  }
  return out;
}

std::string parseValue(std::string_view raw, const EnvMap& seen) {
  std::string_view value = trimSpaces(raw);
  // Text shorter than two characters cannot be quoted and is returned without expansion, so a lone
  // "$" stays.
  if (value.size() < 2) return std::string(value);
  // Single-quoted text is neither unescaped nor expanded.
  if (value.front() == '\'' && value.back() == '\'') return std::string(value.substr(1, value.size() - 2));
  if (value.front() == '"' && value.back() == '"') {
    return expandVariables(unescapeDoubleQuoted(value.substr(1, value.size() - 2)), seen);
  }
  // A value with a quote at only one end also lands here, with the quote kept.
  return expandVariables(value, seen);
}

std::string parseKey(std::string_view raw) {
  std::string_view key = raw;
  while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  constexpr std::string_view kExport = "export";
  // "export" counts only when a blank follows it; a key that is just "export" stays that key.
  if (key.size() > kExport.size() && key.starts_with(kExport) && isBlank(key[kExport.size()])) {
    key.remove_prefix(kExport.size());
    while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  }
  while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
  return std::string(key);
}

common::Status parseLine(std::string_view rawLine, EnvMap& seen) {
  std::string line = stripComment(rawLine);
  std::size_t equals = line.find('=');
  std::size_t colon = line.find(':');
  std::size_t separator = equals;
  // For "a:b=c" the colon comes first, giving key "a" and value "b=c".
  if (colon != std::string::npos && (equals == std::string::npos || colon < equals)) separator = colon;
  if (separator == std::string::npos) return common::Fail("Can't separate key from value");
  // The key is not checked, so it may be empty or hold any characters; Load skips empty keys.
  std::string key = parseKey(std::string_view(line).substr(0, separator));
  // The value is expanded before the key is assigned, so "K=${K}x" sees the K of earlier lines.
  // FormatConfig's multi-line form depends on this order.
  std::string value = parseValue(std::string_view(line).substr(separator + 1), seen);
  seen[key] = std::move(value);
  return {};
}

}  // namespace

common::Result<EnvMap> ParseEnvText(std::string_view content) {
  EnvMap values;
  std::size_t start = 0;
  while (start < content.size()) {
    // A last line without a line feed is still read, and a trailing line feed adds no empty line.
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? content.size() : end + 1;
    // The length is measured before the carriage return is dropped, so that byte counts against
    // the limit.
    if (line.size() > kMaxLineBytes) return common::Fail("line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trimBlanks(line);
    // parseLine still gets the untrimmed line, because parseKey and parseValue do their own
    // trimming.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (auto parsed = parseLine(line, values); !parsed) return std::unexpected(parsed.error());
  }
  return values;
}

common::Result<EnvMap> ReadEnvFile(const std::string& path) {
  auto content = common::ReadRegularFile(path);
  if (!content) return std::unexpected(content.error());
  return ParseEnvText(*content);
}

EnvMap ProcessEnvironment() {
  EnvMap values;
  // environ may be null when the environment is empty; an entry without "=" is skipped.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // The first entry of a name is the one getenv finds.
    values.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
  }
  return values;
}

LoadedEnvironment::LoadedEnvironment(EnvMap start) : start_(std::move(start)) {}

common::Status LoadedEnvironment::Load(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto values = ReadEnvFile(path);
    // Files loaded before the failing one keep the values they set.
    if (!values) return std::unexpected(values.error());
    for (const auto& [key, value] : *values) {
      if (key.empty()) continue;
      // With no NUL byte, find returns npos and substr keeps the whole value.
      loaded_[key] = value.substr(0, value.find('\0'));
    }
  }
  return {};
}

std::optional<std::string> LoadedEnvironment::Lookup(const std::string& name) const {
  // The loaded value is checked first, so it wins over the starting environment.
  if (auto found = loaded_.find(name); found != loaded_.end()) return found->second;
  if (auto found = start_.find(name); found != start_.end()) return found->second;
  return std::nullopt;
}

EnvMap LoadedEnvironment::All() const {
  EnvMap all = loaded_;
  all.insert(start_.begin(), start_.end());  // keeps the loaded value of a name in both
  return all;
}

}  // namespace tillnex
