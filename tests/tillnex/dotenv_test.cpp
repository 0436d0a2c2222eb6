// The key=value file reader: line syntax, quoting, comments, expansion, and
// the loading of files into the process environment.
#include "tillnex/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace tillnex {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

struct LineCase {
  const char* name;
  std::string text;
  EnvMap want;
};

class ParseTextTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseTextTest, YieldsExpectedValues) {
  auto parsed = ParseEnvText(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTextTest,
    ::testing::Values(
        LineCase{"plain", "A=b\n", {{"A", "b"}}},
        LineCase{"last_line_without_feed", "A=b\nC=d", {{"A", "b"}, {"C", "d"}}},
        LineCase{"crlf", "A=b\r\nC=d\r\n", {{"A", "b"}, {"C", "d"}}},
        LineCase{"empty_value", "A=\n", {{"A", ""}}},
        LineCase{"blank_and_comment_lines", "\n   \n\t\n# A=1\n   # B=2\nC=3\n", {{"C", "3"}}},
        LineCase{"value_keeps_equals_and_colons", "TOKEN=abc==\nURL=amqp://u:p@h:5672/v?x=1\n",
                 {{"TOKEN", "abc=="}, {"URL", "amqp://u:p@h:5672/v?x=1"}}},
        LineCase{"colon_separator", "A: b\n", {{"A", "b"}}},
        LineCase{"colon_before_equals_separates", "A:b=c\n", {{"A", "b=c"}}},
        LineCase{"equals_before_colon_separates", "A=b:c\n", {{"A", "b:c"}}},
        LineCase{"export_and_blanks_around_key", "  export   KEY  = v\n", {{"KEY", "v"}}},
        LineCase{"export_without_blank_is_part_of_key", "exportKEY=v\n", {{"exportKEY", "v"}}},
        LineCase{"only_spaces_trimmed_from_value", "A=  b c \t \n", {{"A", "b c \t"}}},
        LineCase{"one_character_value_unchanged", "A=$\nB='\n", {{"A", "$"}, {"B", "'"}}},
        LineCase{"single_quotes_literal", "A=x\nB='$A \\n \"q\"'\n", {{"A", "x"}, {"B", "$A \\n \"q\""}}},
        LineCase{"double_quotes_escapes", "A=\"l1\\nl2\\rx\\t\\\"q\\\"\"\n", {{"A", "l1\nl2\rxt\"q\""}}},
        LineCase{"double_quotes_escaped_backslash", "A=\"a\\\\nb\"\n", {{"A", "a\\nb"}}},
        LineCase{"double_quotes_expand", "A=x\nB=\"<$A>\"\n", {{"A", "x"}, {"B", "<x>"}}},
        LineCase{"double_quotes_escaped_dollar", "A=x\nB=\"\\$A\"\n", {{"A", "x"}, {"B", "$A"}}},
        LineCase{"unquoted_expansion_both_forms", "A=x\nB_1=y\nC=$A-${B_1}-$A\n",
                 {{"A", "x"}, {"B_1", "y"}, {"C", "x-y-x"}}},
        LineCase{"unset_name_expands_to_nothing", "C=a$NOPE.b\n", {{"C", "a.b"}}},
        LineCase{"later_line_not_visible", "C=$A\nA=x\n", {{"A", "x"}, {"C", ""}}},
        LineCase{"lower_case_name_not_expanded", "C=$home/${x}\n", {{"C", "$home/${x}"}}},
        LineCase{"dollar_paren_kept", "C=$(cmd)\n", {{"C", "$(cmd)"}}},
        LineCase{"unclosed_brace_kept", "A=x\nC=${A\n", {{"A", "x"}, {"C", "${A"}}},
        LineCase{"backslash_dollar_unquoted", "A=x\nC=\\$A\n", {{"A", "x"}, {"C", "$A"}}},
        LineCase{"unquoted_hash_starts_comment", "A=abc#def\nB=abc # remark\n", {{"A", "abc"}, {"B", "abc"}}},
        LineCase{"hash_inside_quotes_kept", "A=\"a#b\" # remark\nB='c#d'\n", {{"A", "a#b"}, {"B", "c#d"}}},
        LineCase{"export_single_quoted_hash_with_remark",
                 "export TILLNEX_CORE_API_URL = 'http://h/p#frag' # the back-end\n",
                 {{"TILLNEX_CORE_API_URL", "http://h/p#frag"}}},
        LineCase{"last_occurrence_wins", "A=1\nA=2\n", {{"A", "2"}}},
        LineCase{"line_of_maximum_length", "A=" + std::string(kMaxLineBytes - 2, 'x') + "\n",
                 {{"A", std::string(kMaxLineBytes - 2, 'x')}}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ParseTextErrors, LineWithoutSeparatorFailsWholeFile) {
  auto parsed = ParseEnvText("A=1\njust words\nB=2\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text, "Can't separate key from value");
}

TEST(ParseTextErrors, OverlongLineFailsWholeFile) {
  EXPECT_FALSE(ParseEnvText("A=1\nB=" + std::string(kMaxLineBytes - 1, 'x') + "\n").has_value());
  // The limit counts the bytes before the line feed, a carriage return included.
  EXPECT_FALSE(ParseEnvText("B=" + std::string(kMaxLineBytes - 2, 'x') + "\r\n").has_value());
  EXPECT_FALSE(ParseEnvText("B=" + std::string(kMaxLineBytes, 'x')).has_value());
}

TEST(ReadEnvFile, MissingFileNamesPathAndReason) {
  TempDir dir;
  auto read = ReadEnvFile((dir / "nope").string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "open " + (dir / "nope").string() + ": no such file or directory");
}

// Loading into the environment: each test uses its own variable names, since
// the environment is the process's.
class LoadEnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"LOADTEST_A", "LOADTEST_B", "LOADTEST_C", "LOADTEST_OLD"}) ::unsetenv(name);
  }
  static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? "<unset>" : v;
  }
  TempDir dir_;
  std::string first_ = (dir_ / "first").string();
  std::string second_ = (dir_ / "second").string();
};

TEST_F(LoadEnvFilesTest, LaterFileWinsOverEarlierAndOverStartingEnvironment) {
  ::setenv("LOADTEST_A", "from-process", 1);
  ::setenv("LOADTEST_C", "from-process", 1);
  WriteFile(first_, "LOADTEST_A=first\nLOADTEST_B=first\n");
  WriteFile(second_, "LOADTEST_B=second\n");
  ASSERT_TRUE(LoadEnvFiles({first_, second_}).has_value());
  EXPECT_EQ(Env("LOADTEST_A"), "first");
  EXPECT_EQ(Env("LOADTEST_B"), "second");
  EXPECT_EQ(Env("LOADTEST_C"), "from-process");
}

TEST_F(LoadEnvFilesTest, MissingFirstFileLeavesSecondUnread) {
  WriteFile(second_, "LOADTEST_B=second\n");
  EXPECT_FALSE(LoadEnvFiles({first_, second_}).has_value());
  EXPECT_EQ(Env("LOADTEST_B"), "<unset>");
}

TEST_F(LoadEnvFilesTest, BadLineSetsNothingFromThatFileAndStops) {
  WriteFile(first_, "LOADTEST_A=1\nno separator here\n");
  WriteFile(second_, "LOADTEST_B=second\n");
  EXPECT_FALSE(LoadEnvFiles({first_, second_}).has_value());
  EXPECT_EQ(Env("LOADTEST_A"), "<unset>");
  EXPECT_EQ(Env("LOADTEST_B"), "<unset>");
}

TEST_F(LoadEnvFilesTest, KeyRemovedFromFileKeepsItsLastValue) {
  WriteFile(first_, "LOADTEST_OLD=kept\n");
  ASSERT_TRUE(LoadEnvFiles({first_}).has_value());
  WriteFile(first_, "LOADTEST_A=new\n");
  ASSERT_TRUE(LoadEnvFiles({first_}).has_value());
  EXPECT_EQ(Env("LOADTEST_OLD"), "kept");
  EXPECT_EQ(Env("LOADTEST_A"), "new");
}

TEST_F(LoadEnvFilesTest, ExpansionSeesOnlyTheSameFile) {
  ::setenv("LOADTEST_C", "from-process", 1);
  WriteFile(first_, "LOADTEST_A=x\n");
  WriteFile(second_, "LOADTEST_B=[$LOADTEST_A][$LOADTEST_C]\n");
  ASSERT_TRUE(LoadEnvFiles({first_, second_}).has_value());
  EXPECT_EQ(Env("LOADTEST_B"), "[][]");
}

}  // namespace
}  // namespace tillnex
