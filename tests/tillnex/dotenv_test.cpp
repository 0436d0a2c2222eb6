// The key=value file reader: line syntax, quoting, comments, expansion, and
// the loading of files into the process environment.
#include "tillnex/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace tillnex {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// One parse case. name becomes the test's name through the lambda at the end of the instantiation,
// text is a whole file's content, and want is the complete map expected, so any extra or missing
// key fails the case.
struct LineCase {
  const char* name;
  std::string text;
  EnvMap want;
};

class ParseTextTest : public ::testing::TestWithParam<LineCase> {};

// Each case parses its whole text in one call and compares the entire map, so comment lines, blank
// lines and failed expansions are also checked to add no keys.
TEST_P(ParseTextTest, YieldsExpectedValues) {
  auto parsed = ParseEnvText(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, GetParam().want);
}

// Names must be unique and made of letters, digits and underscores, since they become test names.
// Two cases traced: in "only_spaces_trimmed_from_value", "  b c \t " loses its blanks but keeps
// the tab. In "line_of_maximum_length", "A=" plus kMaxLineBytes-2 bytes is exactly kMaxLineBytes
// bytes before the feed and still parses.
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
        // Line ends are made first, backslashes dropped after: "a\\nb" gives
        // "a", a line feed, "b"; a doubled backslash before anything else is
        // one backslash.
        LineCase{"double_quotes_line_end_before_backslash", "A=\"a\\\\nb\\\\rc\"\n", {{"A", "a\nb\rc"}}},
        LineCase{"double_quotes_escaped_backslash", "A=\"a\\\\b\\\\\\$c\"\n", {{"A", "a\\b\\$c"}}},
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

// A single bad line anywhere fails the whole text, and the fixed error text holds neither the line
// nor its number.
TEST(ParseTextErrors, LineWithoutSeparatorFailsWholeFile) {
  auto parsed = ParseEnvText("A=1\njust words\nB=2\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text, "Can't separate key from value");
}

// "B=" plus kMaxLineBytes-1 bytes is kMaxLineBytes+1 bytes before the feed, one over the accepted
// maximum; the good first line does not save the file. In the second call, "B=" plus
// kMaxLineBytes-2 bytes plus "\r" is again kMaxLineBytes+1.
TEST(ParseTextErrors, OverlongLineFailsWholeFile) {
  EXPECT_FALSE(ParseEnvText("A=1\nB=" + std::string(kMaxLineBytes - 1, 'x') + "\n").has_value());
  // The limit counts the bytes before the line feed, a carriage return included.
  EXPECT_FALSE(ParseEnvText("B=" + std::string(kMaxLineBytes - 2, 'x') + "\r\n").has_value());
  // A last line without a line feed is held to the same limit: 2 + kMaxLineBytes bytes fails.
  EXPECT_FALSE(ParseEnvText("B=" + std::string(kMaxLineBytes, 'x')).has_value());
}

// The error is "open ", then the path exactly as passed, then a lower-case reason.
TEST(ReadEnvFile, MissingFileNamesPathAndReason) {
  TempDir dir;
  auto read = ReadEnvFile((dir / "nope").string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "open " + (dir / "nope").string() + ": no such file or directory");
}

// A FIFO (or any file that is not a regular one) is an error at once; the
// read runs in a child that an alarm ends if it waits for a writer.
TEST(ReadEnvFile, FifoOrDirectoryIsUnreadableWithoutWaiting) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The second path is the directory itself; both must give the same "read ... not a regular file"
  // error.
  for (const std::string& path : {fifo, dir.path().string()}) {
    SCOPED_TRACE(path);
    // The read runs in a child so that a blocking read on the FIFO stops only the child. If it
    // blocks, alarm(5) ends the child by SIGALRM.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);
      auto read = ReadEnvFile(path);
      ::_exit(!read.has_value() && read.error().text == "read " + path + ": not a regular file" ? 0 : 1);
    }
    int status = 0;
    // The status separates three outcomes: exit 0 for the right error, exit 1 for a wrong result,
    // or a signal when the read waited.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the read waited until the alarm" : "wrong result");
  }
}

// Loading the files on top of a starting environment.
class LoadedEnvironmentTest : public ::testing::Test {
 protected:
  // Unset names read as "<unset>", so an unset key and a key set to the empty string are told
  // apart in the expectations.
  static std::string Value(const LoadedEnvironment& env, const std::string& name) {
    return env.Lookup(name).value_or("<unset>");
  }
  TempDir dir_;
  // These are paths inside the test's own TempDir, not yet created; each test writes only the
  // files it needs.
  std::string first_ = (dir_ / "first").string();
  std::string second_ = (dir_ / "second").string();
};

// Files override key by key in the given order. C, which no file names, keeps its starting value,
// and All() returns the merged map of both sources.
TEST_F(LoadedEnvironmentTest, LaterFileWinsOverEarlierAndOverStartingEnvironment) {
  LoadedEnvironment env(EnvMap{{"A", "from-process"}, {"C", "from-process"}});
  WriteFile(first_, "A=first\nB=first\n");
  WriteFile(second_, "B=second\n");
  ASSERT_TRUE(env.Load({first_, second_}).has_value());
  EXPECT_EQ(Value(env, "A"), "first");
  EXPECT_EQ(Value(env, "B"), "second");
  EXPECT_EQ(Value(env, "C"), "from-process");
  EXPECT_EQ(Value(env, "D"), "<unset>");
  EXPECT_EQ(env.All(), (EnvMap{{"A", "first"}, {"B", "second"}, {"C", "from-process"}}));
}

// Load stops at the first file it cannot open, so second_ is never read and B stays unset even
// though that file exists.
TEST_F(LoadedEnvironmentTest, MissingFirstFileLeavesSecondUnread) {
  LoadedEnvironment env;
  WriteFile(second_, "B=second\n");
  EXPECT_FALSE(env.Load({first_, second_}).has_value());
  EXPECT_EQ(Value(env, "B"), "<unset>");
}

// A file's keys are applied only after the whole file parses: A=1 comes before the bad line yet
// stays unset.
TEST_F(LoadedEnvironmentTest, BadLineSetsNothingFromThatFileAndStops) {
  LoadedEnvironment env;
  WriteFile(first_, "A=1\nno separator here\n");
  WriteFile(second_, "B=second\n");
  EXPECT_FALSE(env.Load({first_, second_}).has_value());
  EXPECT_EQ(Value(env, "A"), "<unset>");
  EXPECT_EQ(Value(env, "B"), "<unset>");
}

// Load merges into the existing map and never removes keys: OLD, missing from the rewritten file,
// still reads "kept".
TEST_F(LoadedEnvironmentTest, KeyRemovedFromFileKeepsItsLastValue) {
  LoadedEnvironment env(EnvMap{{"OLD", "from-process"}});
  WriteFile(first_, "OLD=kept\n");
  ASSERT_TRUE(env.Load({first_}).has_value());
  WriteFile(first_, "A=new\n");
  ASSERT_TRUE(env.Load({first_}).has_value());
  EXPECT_EQ(Value(env, "OLD"), "kept");
  EXPECT_EQ(Value(env, "A"), "new");
  // A file that later fails keeps what earlier loads set.
  WriteFile(first_, "no separator\n");
  EXPECT_FALSE(env.Load({first_}).has_value());
  EXPECT_EQ(Value(env, "A"), "new");
}

// Expansion sees only keys set earlier in the same file. $A from the first file and $C from the
// starting environment both expand to nothing, giving "[][]".
TEST_F(LoadedEnvironmentTest, ExpansionSeesOnlyTheSameFile) {
  LoadedEnvironment env(EnvMap{{"C", "from-process"}});
  WriteFile(first_, "A=x\n");
  WriteFile(second_, "B=[$A][$C]\n");
  ASSERT_TRUE(env.Load({first_, second_}).has_value());
  EXPECT_EQ(Value(env, "B"), "[][]");
}

// The explicit length 26 keeps the embedded NUL and "after\n" in the string (11 + 8 + 1 + 6
// bytes); without it the literal would end at the NUL. The empty-key line is skipped without
// failing the file.
TEST_F(LoadedEnvironmentTest, EmptyKeySetsNothingAndValuesEndAtANulByte) {
  LoadedEnvironment env;
  WriteFile(first_, std::string("=empty key\nA=before\0after\n", 26));
  ASSERT_TRUE(env.Load({first_}).has_value());
  EXPECT_EQ(env.All(), (EnvMap{{"A", "before"}}));
}

// Threads of the agent read the process environment at any moment (the log's
// time zone, the HTTP client, child processes); a reload must never write it.
TEST_F(LoadedEnvironmentTest, LoadingNeverChangesTheProcessEnvironment) {
  ::unsetenv("LOADTEST_NEW");
  ::setenv("LOADTEST_OLD", "from-process", 1);
  // The object starts from the current process environment, which is why LOADTEST_OLD is visible
  // before any file is loaded.
  LoadedEnvironment env(ProcessEnvironment());
  EXPECT_EQ(Value(env, "LOADTEST_OLD"), "from-process");
  WriteFile(first_, "LOADTEST_NEW=file\nLOADTEST_OLD=file\n");
  ASSERT_TRUE(env.Load({first_}).has_value());
  EXPECT_EQ(Value(env, "LOADTEST_NEW"), "file");
  EXPECT_EQ(Value(env, "LOADTEST_OLD"), "file");
  // getenv still shows the state before Load: LOADTEST_NEW is absent and LOADTEST_OLD is
  // unchanged, while the object's lookups see the file's values.
  EXPECT_EQ(std::getenv("LOADTEST_NEW"), nullptr);
  EXPECT_STREQ(std::getenv("LOADTEST_OLD"), "from-process");
  ::unsetenv("LOADTEST_OLD");
}

}  // namespace
}  // namespace tillnex
