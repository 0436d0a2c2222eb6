// The command line: the forms of -v, help, unusable lines and where parsing
// stops.
#include "agent/cli.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

const std::string kUsage = "Usage of tillnex:\n  -v\toutput log to stdout\n";

struct GoodCase {
  std::vector<std::string> args;
  bool verbose;
};

TEST(ParseCommandLine, AcceptedForms) {
  const std::vector<GoodCase> cases = {
      {{}, false},
      {{"-v"}, true},
      {{"--v"}, true},
      {{"-v=true"}, true},
      {{"-v=1"}, true},
      {{"-v=T"}, true},
      {{"--v=TRUE"}, true},
      {{"-v=false"}, false},
      {{"-v=0"}, false},
      {{"-v=False"}, false},
      {{"-v", "-v=f"}, false},
      {{"-v", "false"}, true},         // a bool option takes no separate value; parsing stops
      {{"run", "-v"}, false},          // the first non-option ends parsing
      {{"-", "-v"}, false},            // "-" alone is not an option
      {{"--", "-v"}, false},           // "--" ends the options
      {{"-v", "extra", "-x"}, true},   // whatever follows a non-option is ignored
  };
  for (const GoodCase& c : cases) {
    CommandLineOutcome outcome = parseCommandLine("tillnex", c.args);
    ASSERT_TRUE(outcome.options.has_value()) << ::testing::PrintToString(c.args) << ": " << outcome.errorOutput;
    EXPECT_EQ(outcome.options->verbose, c.verbose) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.errorOutput, "");
  }
}

TEST(ParseCommandLine, HelpPrintsUsageAndExitsZero) {
  for (std::string arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    CommandLineOutcome outcome = parseCommandLine("tillnex", {"-v", arg});
    EXPECT_FALSE(outcome.options.has_value()) << arg;
    EXPECT_EQ(outcome.exitStatus, 0) << arg;
    EXPECT_EQ(outcome.errorOutput, kUsage) << arg;
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(ParseCommandLine, UnusableLinesExitTwoWithMessageAndUsage) {
  const std::vector<BadCase> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"-v", "-vv"}, "flag provided but not defined: -vv"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const BadCase& c : cases) {
    CommandLineOutcome outcome = parseCommandLine("tillnex", c.args);
    EXPECT_FALSE(outcome.options.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.exitStatus, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.errorOutput, c.message + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace agent
