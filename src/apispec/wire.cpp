#include "apispec/wire.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace apispec {
namespace {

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
//
// Answers are read by a reader of their own rather than by building a JSON
// document: a value under a key the record does not have is only checked for
// its syntax, so an answer is not refused for a name in Latin-1 or a number
// beyond any machine's range in a key nobody reads. Strings take every byte
// that is not valid UTF-8 as U+FFFD, as the encoder above writes them.

enum class Kind { kNull, kBoolean, kNumber, kString, kObject, kArray };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
  }
  return "value";
}

// A value read for a field: its kind, and its text for a string (decoded) or
// a number (as written).
struct Value {
  Kind kind = Kind::kNull;
  std::string text;
};

// Where reading stopped, and why. The message never quotes the body, which
// may hold a token or a connection string with its password.
struct SyntaxError {
  std::size_t at = 0;
  std::string what;
  bool atEnd = false;  // the body ended inside the value
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark is passed over
  }

  const SyntaxError& error() const { return error_; }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // The next byte after white space, or -1 at the end.
  int peek() {
    skipSpace();
    return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1;
  }

  bool expect(char c) {
    if (peek() != static_cast<unsigned char>(c)) return fail(fmt::format("expected '{}'", c));
    ++at_;
    return true;
  }

  // A string; its decoded text goes to out unless out is null.
  bool readString(std::string* out) {
    if (!expect('"')) return false;
    for (;;) {
      if (at_ >= text_.size()) return fail("unterminated string");
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        if (!readEscape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      std::size_t length = validSequence(text_.substr(at_));
      if (length == 0) {
        if (out) out->append(kReplacement);
        ++at_;
      } else {
        if (out) out->append(text_.substr(at_, length));
        at_ += length;
      }
    }
  }

  // Any value, checked for its syntax only; nested values are walked with a
  // stack of their own, so no depth of nesting exhausts the thread's stack.
  bool skipValue(Kind* kind = nullptr) {
    std::vector<char> open;  // '{' or '[' of each enclosing value
    bool first = true;
    for (;;) {
      // One value starts here.
      int c = peek();
      if (first && kind) *kind = kindOf(c);
      first = false;
      if (c == '{') {
        ++at_;
        if (peek() == '}') {
          ++at_;
        } else {
          if (!readString(nullptr) || !expect(':')) return false;
          open.push_back('{');
          continue;
        }
      } else if (c == '[') {
        ++at_;
        if (peek() == ']') {
          ++at_;
        } else {
          open.push_back('[');
          continue;
        }
      } else if (!readScalar(nullptr)) {
        return false;
      }
      // The value ended: close what it completes, or go on to the next one.
      for (;;) {
        if (open.empty()) return true;
        int next = peek();
        if (next == ',') {
          ++at_;
          if (open.back() == '{' && (!readString(nullptr) || !expect(':'))) return false;
          break;
        }
        if ((open.back() == '{' && next == '}') || (open.back() == '[' && next == ']')) {
          ++at_;
          open.pop_back();
          continue;
        }
        return fail(open.back() == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  // A value for a record's field: scalars with their text, objects and
  // arrays skipped (only their kind counts).
  bool readValue(Value& value) {
    int c = peek();
    value = Value{kindOf(c), {}};
    if (c == '{' || c == '[') return skipValue();
    return readScalar(&value.text);
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

  static Kind kindOf(int c) {
    switch (c) {
      case '{': return Kind::kObject;
      case '[': return Kind::kArray;
      case '"': return Kind::kString;
      case 't':
      case 'f': return Kind::kBoolean;
      case 'n': return Kind::kNull;
      default: return Kind::kNumber;
    }
  }

  bool fail(std::string what) {
    error_.at = at_;
    error_.atEnd = at_ >= text_.size();
    error_.what = error_.atEnd ? "unexpected end of input" : std::move(what);
    return false;
  }

  bool isDigit(std::size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  // A string, number or literal; a string's decoded text or a number's own
  // text goes to out unless out is null.
  bool readScalar(std::string* out) {
    int c = peek();
    if (c == '"') return readString(out);
    if (c == '-' || (c >= '0' && c <= '9')) return readNumber(out);
    for (std::string_view word : {"true", "false", "null"}) {
      if (c == word[0]) {
        std::string_view rest = text_.substr(at_);
        if (!rest.starts_with(word)) {
          if (word.starts_with(rest)) at_ = text_.size();  // cut short
          return fail("invalid literal");
        }
        at_ += word.size();
        return true;
      }
    }
    return fail(c < 0 ? "" : "unexpected character");
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool readNumber(std::string* out) {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (!isDigit(at_)) return fail("invalid number");
    if (text_[at_] == '0') {
      ++at_;
    } else {
      while (isDigit(at_)) ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!isDigit(at_)) return fail("invalid number");
      while (isDigit(at_)) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!isDigit(at_)) return fail("invalid number");
      while (isDigit(at_)) ++at_;
    }
    if (out) out->assign(text_.substr(start, at_ - start));
    return true;
  }

  bool readHex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ >= text_.size()) return fail("");
      char h = text_[at_];
      unsigned digit;
      if (h >= '0' && h <= '9') {
        digit = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        digit = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        digit = static_cast<unsigned>(h - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
      value = value * 16 + digit;
    }
    return true;
  }

  // At a backslash inside a string.
  bool readEscape(std::string* out) {
    ++at_;
    if (at_ >= text_.size()) return fail("");
    char e = text_[at_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape in a string");
    }
    ++at_;
    if (e != 'u') {
      if (out) out->push_back(plain);
      return true;
    }
    unsigned cp = 0;
    if (!readHex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(at_).starts_with("\\u")) {
      // A high surrogate: a low one must follow to make one code point.
      const std::size_t low_at = at_;
      at_ += 2;
      unsigned low = 0;
      if (!readHex4(low)) return false;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        at_ = low_at;  // the second escape stands on its own
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a surrogate without its partner
    }
    if (out) common::AppendUtf8(*out, cp);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  SyntaxError error_;
};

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

// One field of an answer record: its key and how a value other than null is
// stored.
struct Field {
  std::string_view key;
  std::function<common::Status(const Value&)> store;
};

common::Status expectedString(std::string_view key, const Value& value) {
  return common::Fail(
      fmt::format("cannot read \"{}\": expected a string, got {}", key, kindName(value.kind)));
}

Field textField(std::string_view key, std::string& target) {
  return {key, [key, &target](const Value& value) -> common::Status {
            if (value.kind != Kind::kString) return expectedString(key, value);
            target = value.text;
            return {};
          }};
}

Field optionalTextField(std::string_view key, std::optional<std::string>& target) {
  return {key, [key, &target](const Value& value) -> common::Status {
            if (value.kind != Kind::kString) return expectedString(key, value);
            target = value.text;
            return {};
          }};
}

Field integerField(std::string_view key, long long& target) {
  return {key, [key, &target](const Value& value) -> common::Status {
            if (value.kind != Kind::kNumber) {
              return common::Fail(fmt::format("cannot read \"{}\": expected an integer, got {}",
                                              key, kindName(value.kind)));
            }
            if (value.text.find_first_of(".eE") != std::string::npos) {
              return common::Fail(fmt::format(
                  "cannot read \"{}\": expected an integer within 64 bits, got a number with a "
                  "fraction or an exponent",
                  key));
            }
            long long number = 0;
            const char* first = value.text.data();
            const char* last = first + value.text.size();
            auto [end, ec] = std::from_chars(first, last, number);
            if (ec != std::errc() || end != last) {
              return common::Fail(
                  fmt::format("cannot read \"{}\": number out of the 64-bit integer range", key));
            }
            target = number;
            return {};
          }};
}

const Field* matchField(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (equalsIgnoringCase(field.key, key)) return &field;
  }
  return nullptr;
}

common::Status decode(const Response& response, const std::vector<Field>& fields) {
  Reader reader(response.Body);
  // The last value of each field's key, in the order of fields.
  std::vector<std::optional<Value>> values(fields.size());
  auto syntax = [&]() -> common::Status {
    if (response.BodyTruncated) {
      return common::Fail(fmt::format("answer body larger than {} bytes, not read",
                                      response.Body.size()));
    }
    const SyntaxError& error = reader.error();
    if (error.at == 0 && error.atEnd) return common::Fail("parse error: the answer body is empty");
    return common::Fail(fmt::format("parse error at byte {}: {}", error.at, error.what));
  };

  const int first = reader.peek();
  if (first != '{') {
    Kind kind = Kind::kNull;
    if (!reader.skipValue(&kind)) return syntax();
    if (kind == Kind::kNull) return {};  // a body that is only null leaves the record as it was
    return common::Fail(
        fmt::format("cannot read answer: expected a JSON object, got {}", kindName(kind)));
  }
  (void)reader.expect('{');
  if (reader.peek() == '}') {
    (void)reader.expect('}');
  } else {
    for (;;) {
      std::string key;
      if (!reader.readString(&key) || !reader.expect(':')) return syntax();
      if (const Field* field = matchField(fields, key)) {
        Value value;
        if (!reader.readValue(value)) return syntax();
        values[static_cast<std::size_t>(field - fields.data())] = std::move(value);
      } else if (!reader.skipValue()) {
        return syntax();
      }
      const int next = reader.peek();
      if (next == ',') {
        (void)reader.expect(',');
        continue;
      }
      if (!reader.expect('}')) return syntax();
      break;
    }
  }
  // What follows the first value is not read.

  common::Status firstError;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!values[i] || values[i]->kind == Kind::kNull) continue;
    if (auto stored = fields[i].store(*values[i]); !stored && firstError) firstError = stored;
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
