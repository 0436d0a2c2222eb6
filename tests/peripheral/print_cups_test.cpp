// Printing through the machine's real CUPS scheduler: a raw queue
// "0dd4-0200" whose device ("tillnex-capture" backend) appends each job's
// bytes to a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "common/process.h"
#include "peripheral/peripheral.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;

std::string RunTool(const std::vector<std::string>& argv) {
  auto run = common::RunProcess(argv, common::ChildOutput::kCapture, 30s);
  if (!run) return "could not run: " + run.error().text;
  return run->exit_status == 0 ? "" : "exit status " + std::to_string(run->exit_status);
}

class CupsPrintTest : public testing::Test {
 protected:
  static constexpr const char* kQueue = "0dd4-0200";

  void SetUp() override {
    ASSERT_EQ(RunTool({"lpadmin", "-p", kQueue, "-E", "-v", "tillnex-capture:" + out_.string(), "-m",
                   "raw"}),
              "")
        << "CUPS must be running (scripts/test-services.sh start)";
    printer_.TillnexId = 42;
    printer_.VendorId = "0dd4";
    printer_.ProductId = "0200";
    printer_.SetDeviceLP();
  }
  void TearDown() override { RunTool({"lpadmin", "-x", kQueue}); }

  // Waits until the device file holds `size` bytes (jobs reach it shortly
  // after lpr returns) and returns its content.
  std::string WaitForOutput(std::size_t size) {
    testing_support::WaitFor([&] { return ReadFile(out_).size() >= size; }, 20s);
    return ReadFile(out_);
  }

  TempDir dir_;
  std::filesystem::path out_ = dir_ / "printer-device";
  Peripheral printer_;
};

TEST_F(CupsPrintTest, JobBytesReachThePrinterUnchanged) {
  std::string all;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  }
  common::Reply reply = printer_.Print(all);
  EXPECT_EQ(reply.text, "OK");
  EXPECT_FALSE(reply.error.has_value()) << reply.error->text;
  EXPECT_EQ(WaitForOutput(all.size()), all);
}

TEST_F(CupsPrintTest, ActivationCodeJobsArriveInOrder) {
  printer_.PrintActivationCode("X7K2Q9");
  const std::string expected =
      "\x1B\x40"
      "\x1B\x64\x05"
      "\x1D\x21\x10"
      "Aktiveringskode"
      "\x1B\x64\x01"
      "\x1D\x21\x30"
      "X7K2Q9"
      "\x1B\x64\x01"
      "\x1B\x64\x08"
      "\x0A\x1B\x69";
  EXPECT_EQ(WaitForOutput(expected.size()), expected);
}

TEST_F(CupsPrintTest, MissingQueueIsError) {
  Peripheral other = printer_;
  other.VendorId = "dead";
  other.ProductId = "b" + std::to_string(::getpid());
  common::Reply reply = other.Print("never printed");
  EXPECT_EQ(reply.text, "ERROR");
  EXPECT_TRUE(reply.error.has_value());
}

}  // namespace
}  // namespace peripheral
