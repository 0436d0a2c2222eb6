/*
 * Checks common::RunProcess, which runs a program from an argument list with no shell. It returns
 * the exit status, plus standard output unless told to discard it. It also checks that
 * SetChildEnvironment sets the children's environment and that nullopt restores this process's
 * own. A program that cannot start, or one that passes its time limit and is killed, gives an
 * error instead of a result.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using common::ChildOutput;
using common::RunProcess;

TEST(RunProcess, CapturesOutputAndExitStatusWithoutAShell) {
  // The space, "$HOME" and ";" come back as written, which shows no shell expanded or split them.
  auto r = RunProcess({"printf", "%s|", "a b", "$HOME;x"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->output, "a b|$HOME;x|") << "arguments must reach the child unchanged";

  // A nonzero exit is still a value; only stdout is captured, as the expected "out\n" shows.
  auto failing = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exit_status, 3);
  EXPECT_EQ(failing->output, "out\n") << "standard error is discarded";
}

// Children get the environment set for them, not this process's (which
// holds nothing they need to see); reset, they get this process's again.
TEST(RunProcess, ChildrenGetTheEnvironmentSetForThem) {
  ::setenv("PROCESS_TEST_OWN", "own", 1);
  // The set list replaces the whole environment for children.
  common::SetChildEnvironment(std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"});
  auto set = RunProcess({"env"});
  // This reset comes before the assertions, so a failing check cannot leave the set environment
  // for later tests.
  common::SetChildEnvironment(std::nullopt);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  // The exact two lines show that PROCESS_TEST_OWN, set in this process, did not reach the child.
  EXPECT_EQ(set->output, "ONLY=this\nPATH=/usr/bin:/bin\n");

  auto own = RunProcess({"env"});
  ASSERT_TRUE(own.has_value()) << own.error().text;
  EXPECT_NE(own->output.find("PROCESS_TEST_OWN=own\n"), std::string::npos);
  ::unsetenv("PROCESS_TEST_OWN");
}

// A program that cannot run gives an error naming it, not an exit status.
TEST(RunProcess, MissingProgramIsAnError) {
  auto r = RunProcess({"/nonexistent/tillnex-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("no-such-program"), std::string::npos);
}

TEST(RunProcess, DiscardedOutputAndTimeout) {
  auto quiet = RunProcess({"echo", "hi"}, ChildOutput::kDiscard);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->output, "");

  auto bounded = RunProcess({"sh", "-c", "exit 3"}, ChildOutput::kDiscard, std::chrono::seconds(5));
  ASSERT_TRUE(bounded.has_value()) << bounded.error().text;
  EXPECT_EQ(bounded->exit_status, 3) << "the exit status survives a time limit";
  auto captured = RunProcess({"sh", "-c", "echo hi; exit 4"}, ChildOutput::kCapture, std::chrono::seconds(5));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->exit_status, 4);
  EXPECT_EQ(captured->output, "hi\n");

  // At 200 ms the limit ends the 5-second sleep, and the error says the child was killed.
  auto slow = RunProcess({"sleep", "5"}, ChildOutput::kDiscard, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().text.find("killed"), std::string::npos);
}

}  // namespace
