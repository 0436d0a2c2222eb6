// "tillnex.conf" written from six arbitrary values and read back: every
// value without a line feed, carriage return or NUL comes back byte for byte
// (only the keys written, no line over the reader's limit, a value the reader
// takes literally written as it stands); any other value is refused with an
// error naming its key and never holding the value.
//
// Input: five values, each a length byte followed by that many bytes (fewer
// at the end of the input), then the token: the rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tillnex/config.h"
#include "tillnex/dotenv.h"

namespace {

const char* const kKeys[6] = {"TILLNEX_IDENTIFIER",        "TILLNEX_ACTIVATION_CODE", "TILLNEX_TILLNEX_ID",
                              "TILLNEX_CONNECTION_STRING", "TILLNEX_PERIPHERALS",     "TILLNEX_TOKEN"};

bool storable(std::string_view v) { return v.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string values[6];
  for (int i = 0; i < 5; ++i) {
    if (input.empty()) break;
    std::size_t length = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    if (length > input.size()) length = input.size();
    values[i] = std::string(input.substr(0, length));
    input.remove_prefix(length);
  }
  values[5] = std::string(input);

  auto text = tillnex::FormatConfig(values[0], values[1], values[2], values[3], {values[4]}, values[5]);
  int firstBad = -1;
  for (int i = 0; i < 6 && firstBad < 0; ++i) {
    if (!storable(values[i])) firstBad = i;
  }
  if (firstBad >= 0) {
    if (text) __builtin_trap();
    const std::string expected = std::string("cannot store ") + kKeys[firstBad] +
                                 ": its value holds a line feed, a carriage return or a NUL byte";
    if (text.error().text != expected) __builtin_trap();
    return 0;
  }
  if (!text) __builtin_trap();

  auto parsed = tillnex::ParseEnvText(*text);
  if (!parsed || parsed->size() != 6) __builtin_trap();
  for (int i = 0; i < 6; ++i) {
    auto found = parsed->find(kKeys[i]);
    if (found == parsed->end() || found->second != values[i]) __builtin_trap();
  }
  std::size_t lineStart = 0;
  while (lineStart < text->size()) {
    std::size_t end = text->find('\n', lineStart);
    if (end == std::string::npos || end - lineStart > tillnex::kMaxLineBytes) __builtin_trap();
    lineStart = end + 1;
  }
  // A value the reader takes literally is written as it stands.
  for (int i = 0; i < 6; ++i) {
    const std::string line = std::string(kKeys[i]) + "=" + values[i] + "\n";
    auto alone = tillnex::ParseEnvText(line);
    if (alone && alone->at(kKeys[i]) == values[i] && text->find(line) == std::string::npos) __builtin_trap();
  }
  return 0;
}
