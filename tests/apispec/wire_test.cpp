// JSON on the wire: the escapes of request bodies, and the rule by which
// every answer body is read (served by a real HTTP server, so the status,
// content type and body arrive as they would from the back-end).
#include "apispec/wire.h"

#include <gtest/gtest.h>

#include "apispec/client.h"
#include "apispec/recording_server.h"

namespace apispec {
namespace {

using testing_support::RecordingServer;

struct EncodeCase {
  std::string text;
  std::string json;
};

class JSONStrings : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(JSONStrings, AreEscapedForHtmlAndRepairedUtf8) {
  std::string out;
  AppendJSONString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JSONStrings,
    ::testing::Values(
        EncodeCase{"", R"("")"},  //
        EncodeCase{"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        EncodeCase{"\"q\" \\ /", R"("\"q\" \\ /")"},
        EncodeCase{"a\nb\rc\td\x01\x1f\x7f", "\"a\\nb\\rc\\td\\u0001\\u001f\x7f\""},
        EncodeCase{"line\u2028para\u2029", R"("line\u2028para\u2029")"},
        EncodeCase{"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
        EncodeCase{"a\xff" "b", R"("a\ufffdb")"},
        EncodeCase{"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong "/"
        EncodeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
        EncodeCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        EncodeCase{"\xe2\x82", R"("\ufffd\ufffd")"}));                     // cut short

TEST(JSONBodies, KeysInOrderAndNameOnlyWhenPresent) {
  EXPECT_EQ(EncodeJSON(PostTillnexesJSONRequestBody{}), "{}");
  EXPECT_EQ(EncodeJSON(PostTillnexesJSONRequestBody{{"b", 1}, {"a<", "x"}}),
            R"({"a\u003c":"x","b":1})");
  EXPECT_EQ(EncodeJSON(PostTillnexesTokenJSONRequestBody{}), R"({"deviceIdentifier":""})");
  EXPECT_EQ(EncodeJSON(PostTillnexesPeripheralsJSONRequestBody{"1-a-b", "", "unknown_type"}),
            R"({"identifier":"1-a-b","name":"","type":"unknown_type"})");
  EXPECT_EQ(EncodeJSON(PostTillnexesPeripheralsJSONRequestBody{"1-a-b", std::nullopt, ""}),
            R"({"identifier":"1-a-b","type":""})");
}

// Sends one request to a server that answers with the case's status and body
// and reads the answer into a record.
template <typename Record>
std::pair<common::Status, Record> readServed(int status, const std::string& body,
                                             const std::string& contentType = "application/json") {
  RecordingServer server;
  server.Answer(status, body, contentType);
  auto client = NewClient(server.Url());
  EXPECT_TRUE(client);
  auto response = client->PostTillnexes({});
  EXPECT_TRUE(response) << response.error().text;
  Record record;
  common::Status read = response ? DecodeAnswer(*response, record) : common::Fail("not sent");
  return {read, record};
}

struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  bool readable;
  std::string activationCode;  // when readable
  TillnexId tillnexId;         // when readable
};

class AnswerRule : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerRule, ReadsBodyWhateverTheStatus) {
  const AnswerCase& c = GetParam();
  auto [read, record] = readServed<TillnexAutoRegisterResponse>(
      c.status, c.body, c.body.starts_with("<") ? "text/html" : "application/json");
  ASSERT_EQ(read.has_value(), c.readable) << (read ? "read" : read.error().text);
  if (!c.readable) {
    EXPECT_FALSE(read.error().text.empty());
    return;
  }
  EXPECT_EQ(record.ActivationCode, c.activationCode);
  EXPECT_EQ(record.TillnexId, c.tillnexId);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerRule,
    ::testing::Values(
        AnswerCase{"Full", 200, R"({"activationCode":"AB-12","deviceIdentifier":"d","tillnexId":9})", true, "AB-12", 9},
        AnswerCase{"Status500EmptyObject", 500, "{}", true, "", 0},
        AnswerCase{"HtmlPage", 502, "<!DOCTYPE html><html><body>Bad Gateway</body></html>", false, "", 0},
        AnswerCase{"KeyInOtherCase", 200, R"({"ActivationCode":"X","TILLNEXID":3})", true, "X", 3},
        AnswerCase{"ExactKeyAndLaterDuplicate", 200, R"({"activationCode":"A","activationCode":"B"})", true, "B", 0},
        AnswerCase{"GarbageAfterFirstValue", 200, R"({"activationCode":"A"} trailing <html>)", true, "A", 0},
        AnswerCase{"NullBody", 200, "null", true, "", 0},
        AnswerCase{"NullValuesAndUnknownKeys", 400, R"({"activationCode":null,"error":"slow_down","tillnexId":null})", true, "", 0},
        AnswerCase{"EmptyBody", 200, "", false, "", 0},
        AnswerCase{"Truncated", 200, R"({"activationCode":"AB-)", false, "", 0},
        AnswerCase{"TopLevelArray", 200, R"([{"activationCode":"A"}])", false, "", 0},
        AnswerCase{"TextForInteger", 200, R"({"tillnexId":"9"})", false, "", 0},
        AnswerCase{"NumberForText", 200, R"({"activationCode":12})", false, "", 0},
        AnswerCase{"Fraction", 200, R"({"tillnexId":1.0})", false, "", 0},
        AnswerCase{"Exponent", 200, R"({"tillnexId":1e3})", false, "", 0},
        AnswerCase{"Int64Max", 200, R"({"tillnexId":9223372036854775807})", true, "", 9223372036854775807},
        AnswerCase{"Int64Min", 200, R"({"tillnexId":-9223372036854775808})", true, "", INT64_MIN},
        AnswerCase{"AboveInt64", 200, R"({"tillnexId":9223372036854775808})", false, "", 0},
        AnswerCase{"FarAboveInt64", 200, R"({"tillnexId":123456789012345678901234567890})", false, "", 0}),
    [](const auto& info) { return info.param.name; });

TEST(AnswerRule, OptionalErrorAndEnumerationsTakeAnyText) {
  auto [read, record] = readServed<TillnexPeripheralResponse>(
      401, R"({"error":"not_an_enum_value","status":"WHATEVER","type":"unknown_type","tillnexPeripheralId":4})");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(record.Error, "not_an_enum_value");
  EXPECT_EQ(record.Status, "WHATEVER");
  EXPECT_EQ(record.Type, "unknown_type");
  EXPECT_EQ(record.TillnexPeripheralId, 4);

  auto [readNull, recordNull] = readServed<TillnexPeripheralResponse>(200, R"({"error":null})");
  ASSERT_TRUE(readNull);
  EXPECT_FALSE(recordNull.Error.has_value());
}

// An answer is read as far as the record needs it: a value under a key the
// record does not have is checked for its syntax only, and bytes that are not
// UTF-8 read as U+FFFD. Syntax stays strict everywhere.
struct PartialCase {
  std::string name;
  std::string body;
  bool readable;
  std::string recordName;  // TillnexPeripheralResponse::Name when readable
  TillnexId peripheralId;  // TillnexPeripheralResponse::TillnexPeripheralId when readable
};

void PrintTo(const PartialCase& c, std::ostream* out) { *out << c.name; }

class AnswerReadAsFarAsNeeded : public ::testing::TestWithParam<PartialCase> {};

TEST_P(AnswerReadAsFarAsNeeded, PeripheralAnswer) {
  const PartialCase& c = GetParam();
  Response response;
  response.StatusCode = 200;
  response.Body = c.body;
  TillnexPeripheralResponse record;
  auto read = DecodeAnswer(response, record);
  ASSERT_EQ(read.has_value(), c.readable) << (read ? "read" : read.error().text);
  if (!c.readable) {
    EXPECT_FALSE(read.error().text.empty());
    return;
  }
  EXPECT_EQ(record.Name, c.recordName);
  EXPECT_EQ(record.TillnexPeripheralId, c.peripheralId);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerReadAsFarAsNeeded,
    ::testing::Values(
        // A Latin-1 byte where the record has a text field, and where it has none.
        PartialCase{"Latin1InName", "{\"name\":\"Caf\xe9 Printer\",\"tillnexPeripheralId\":5}", true,
                    "Caf\xEF\xBF\xBD Printer", 5},
        PartialCase{"Latin1InUnknownKey", "{\"store\":\"K\xf8" "benhavn\",\"tillnexPeripheralId\":5}",
                    true, "", 5},
        PartialCase{"Latin1InUnknownKeyName", "{\"st\xf8re\":\"x\",\"name\":\"P\"}", true, "P", 0},
        PartialCase{"InvalidUtf8Sequences", "{\"name\":\"a\xc0\xaf" "b\xed\xa0\x80" "c\xe2\x82\"}", true,
                    "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD", 0},
        PartialCase{"ValidUtf8Kept", "{\"name\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true,
                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 0},
        // Escapes: pairs make one code point, a lone surrogate reads as U+FFFD.
        PartialCase{"EscapedPairAndLoneSurrogates",
                    R"({"name":"\ud83d\ude00 \ud800 \udc00 \ud800\u0041 \u00e9\n\"\/"})", true,
                    "\xf0\x9f\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD" "A \xc3\xa9\n\"/", 0},
        // Numbers out of every range under keys nobody reads.
        PartialCase{"HugeExponentInUnknownKey", R"({"weight":1e400,"tillnexPeripheralId":6})", true, "", 6},
        PartialCase{"LongIntegerInUnknownKey",
                    "{\"serial\":" + std::string(400, '9') + ",\"tillnexPeripheralId\":6}", true, "", 6},
        PartialCase{"NestedUnknownValue",
                    "{\"extra\":{\"a\":[1e999,-0.5e-999,\"\xff\",{\"b\":[[],{}]},true,false,null]},\"name\":\"N\"}",
                    true, "N", 0},
        // (Read into a document, this much nesting exhausts the stack.)
        PartialCase{"DeepNestingInUnknownKey",
                    "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"D\"}",
                    true, "D", 0},
        // What the record reads must still be well formed.
        PartialCase{"HugeNumberInRecordField", R"({"tillnexPeripheralId":1e400})", false, "", 0},
        PartialCase{"IntegerAboveRangeInRecordField", R"({"tillnexPeripheralId":9223372036854775808})",
                    false, "", 0},
        PartialCase{"ObjectForText", R"({"name":{"first":"x"}})", false, "", 0},
        PartialCase{"BooleanForInteger", R"({"tillnexPeripheralId":true})", false, "", 0},
        // Syntax is strict wherever it is broken.
        PartialCase{"Latin1OutsideAString", "{\"store\":\xe9}", false, "", 0},
        PartialCase{"ControlCharacterInAString", "{\"store\":\"a\x01" "b\"}", false, "", 0},
        PartialCase{"BadEscape", R"({"store":"\x41"})", false, "", 0},
        PartialCase{"ShortUnicodeEscape", R"({"store":"\u12"})", false, "", 0},
        PartialCase{"LeadingZero", R"({"store":01})", false, "", 0},
        PartialCase{"BareMinus", R"({"store":-})", false, "", 0},
        PartialCase{"MissingFraction", R"({"store":1.})", false, "", 0},
        PartialCase{"UnclosedNesting", "{\"x\":" + std::string(100000, '[') + "}", false, "", 0},
        PartialCase{"MisnestedBrackets", R"({"x":[1,2}})", false, "", 0},
        PartialCase{"TrailingComma", R"({"name":"a",})", false, "", 0},
        PartialCase{"BadLiteral", R"({"store":nul})", false, "", 0},
        PartialCase{"KeyNotAString", R"({name:"a"})", false, "", 0}),
    [](const auto& info) { return info.param.name; });

// A broken answer must not copy its content (a token, a connection string
// with its password) into the error text, which the agent logs.
TEST(AnswerRule, ReadErrorDoesNotQuoteTheBody) {
  auto [read, record] = readServed<TillnexTokenResponse>(
      200, R"({"connectionString":"amqp://u:s3cret@h/","tillnexToken":"tok-SECRET)");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text.find("parse error"), std::string::npos) << read.error().text;
  EXPECT_EQ(read.error().text.find("SECRET"), std::string::npos) << read.error().text;
  EXPECT_EQ(read.error().text.find("s3cret"), std::string::npos) << read.error().text;
}

// The default doer stops reading after 1 MiB. An answer whose first value
// ends within that still reads; one whose first value does not is an error
// that says why.
TEST(AnswerRule, BodyCapOfDefaultDoer) {
  const std::string padding(2 << 20, 'x');
  {
    auto [read, record] = readServed<TillnexTokenResponse>(
        200, R"({"connectionString":")" + padding + R"("})");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text.find("larger than 1048576 bytes"), std::string::npos)
        << read.error().text;
  }
  {
    auto [read, record] = readServed<TillnexTokenResponse>(
        200, R"({"tillnexToken":"t"})" + padding);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(record.TillnexToken, "t");
  }
}

}  // namespace
}  // namespace apispec
