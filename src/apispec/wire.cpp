#include "apispec/wire.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace apispec {
namespace {

using Json = nlohmann::ordered_json;  // keeps the keys in the order they arrived

// ---------------------------------------------------------------- encoding

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t validSequence(std::string_view s) {
  auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendJSONValue(std::string& out, const nlohmann::json& value);

void appendJSONObject(std::string& out, const std::map<std::string, nlohmann::json>& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    appendJSONValue(out, value);
  }
  out += '}';
}

void appendJSONValue(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      AppendJSONString(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        appendJSONValue(out, item);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        appendJSONValue(out, item);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump();  // numbers, booleans, null
  }
}

// ---------------------------------------------------------------- decoding

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// One field of an answer record: its key and how a non-null value is stored.
struct Field {
  std::string_view key;
  std::function<common::Status(const Json&)> store;
};

Field textField(std::string_view key, std::string& target) {
  return {key, [key, &target](const Json& value) -> common::Status {
            if (!value.is_string()) {
              return common::Fail(fmt::format("cannot read \"{}\": expected a string, got {}", key,
                                              value.type_name()));
            }
            target = value.get<std::string>();
            return {};
          }};
}

Field optionalTextField(std::string_view key, std::optional<std::string>& target) {
  return {key, [key, &target](const Json& value) -> common::Status {
            if (!value.is_string()) {
              return common::Fail(fmt::format("cannot read \"{}\": expected a string, got {}", key,
                                              value.type_name()));
            }
            target = value.get<std::string>();
            return {};
          }};
}

Field integerField(std::string_view key, long long& target) {
  return {key, [key, &target](const Json& value) -> common::Status {
            if (value.is_number_unsigned()) {
              auto number = value.get<std::uint64_t>();
              if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
                return common::Fail(
                    fmt::format("cannot read \"{}\": number out of the 64-bit integer range", key));
              }
              target = static_cast<long long>(number);
              return {};
            }
            if (value.is_number_integer()) {
              target = value.get<std::int64_t>();
              return {};
            }
            if (value.is_number_float()) {
              // The reader turns integers beyond 64 bits into floating point too.
              return common::Fail(fmt::format(
                  "cannot read \"{}\": expected an integer within 64 bits, got a number with a "
                  "fraction, an exponent or out of range",
                  key));
            }
            return common::Fail(fmt::format("cannot read \"{}\": expected an integer, got {}", key,
                                            value.type_name()));
          }};
}

// The reader's message without the "last read" excerpt, which would copy part
// of the body (a token, a connection string with its password) into the log.
std::string withoutExcerpt(std::string message) {
  const std::string marker = "; last read: '";
  auto start = message.find(marker);
  if (start == std::string::npos) return message;
  auto expected = message.rfind("'; expected ");
  if (expected != std::string::npos && expected >= start + marker.size() - 1) {
    message.erase(start, expected + 1 - start);
  } else {
    message.erase(start);
  }
  return message;
}

common::Status decode(const Response& response, const std::vector<Field>& fields) {
  Json document;
  try {
    std::istringstream stream(response.Body);
    stream >> document;  // reads the first value only
  } catch (const nlohmann::json::exception& e) {
    if (response.BodyTruncated) {
      return common::Fail(fmt::format("answer body larger than {} bytes, not read",
                                      response.Body.size()));
    }
    return common::Fail(withoutExcerpt(e.what()));
  }
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return common::Fail(
        fmt::format("cannot read answer: expected a JSON object, got {}", document.type_name()));
  }
  common::Status firstError;
  for (const auto& [key, value] : document.items()) {
    const Field* match = nullptr;
    for (const Field& field : fields) {
      if (field.key == key) {
        match = &field;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& field : fields) {
        if (equalsIgnoringCase(field.key, key)) {
          match = &field;
          break;
        }
      }
    }
    if (match == nullptr || value.is_null()) continue;
    if (auto stored = match->store(value); !stored && firstError) firstError = stored;
  }
  return firstError;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t length = validSequence(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

std::string EncodeJSON(const PostTillnexesJSONRequestBody& body) {
  std::string out;
  appendJSONObject(out, body);
  return out;
}

std::string EncodeJSON(const PostTillnexesTokenJSONRequestBody& body) {
  std::string out = "{\"deviceIdentifier\":";
  AppendJSONString(out, body.DeviceIdentifier);
  out += '}';
  return out;
}

std::string EncodeJSON(const PostTillnexesPeripheralsJSONRequestBody& body) {
  std::string out = "{\"identifier\":";
  AppendJSONString(out, body.Identifier);
  if (body.Name) {
    out += ",\"name\":";
    AppendJSONString(out, *body.Name);
  }
  out += ",\"type\":";
  AppendJSONString(out, body.Type);
  out += '}';
  return out;
}

common::Status DecodeAnswer(const Response& response, TillnexAutoRegisterResponse& record) {
  return decode(response, {textField("activationCode", record.ActivationCode),
                           textField("deviceIdentifier", record.DeviceIdentifier),
                           integerField("tillnexId", record.TillnexId)});
}

common::Status DecodeAnswer(const Response& response, TillnexTokenResponse& record) {
  return decode(response, {textField("connectionString", record.ConnectionString),
                           integerField("tillnexId", record.TillnexId),
                           textField("tillnexToken", record.TillnexToken)});
}

common::Status DecodeAnswer(const Response& response, TillnexPeripheralResponse& record) {
  return decode(response, {optionalTextField("error", record.Error),
                           integerField("tillnexPeripheralId", record.TillnexPeripheralId),
                           textField("identifier", record.Identifier),
                           textField("name", record.Name),
                           textField("status", record.Status),
                           textField("type", record.Type)});
}

}  // namespace apispec
