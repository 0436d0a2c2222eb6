#include "common/process.h"

#include <gtest/gtest.h>

namespace {

using common::ChildOutput;
using common::RunProcess;

TEST(RunProcess, CapturesOutputAndExitStatusWithoutAShell) {
  auto r = RunProcess({"printf", "%s|", "a b", "$HOME;x"});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->output, "a b|$HOME;x|") << "arguments must reach the child unchanged";

  auto failing = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exit_status, 3);
  EXPECT_EQ(failing->output, "out\n") << "standard error is discarded";
}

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

  auto slow = RunProcess({"sleep", "5"}, ChildOutput::kDiscard, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().text.find("killed"), std::string::npos);
}

}  // namespace
