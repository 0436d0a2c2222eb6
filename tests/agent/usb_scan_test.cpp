#include "agent/usb_scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(UsbListing, KeepsLinesThatSplitIntoExactlyTwoIds) {
  // What the listing pipeline leaves of real and odd lsusb lines.
  const std::string output =
      "1d6b:0002\n"
      "04b8:0e15\n"
      "Bus 001 Device 003: odd: line\n"  // three parts: skipped
      "0dd4:0200\n"
      " 0416:5011 \n"  // kept unchanged, blanks and all
      "\n";
  auto devices = agent::parseUsbListing(output);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0], std::make_pair(std::string("1d6b"), std::string("0002")));
  EXPECT_EQ(devices[1], std::make_pair(std::string("04b8"), std::string("0e15")));
  EXPECT_EQ(devices[2], std::make_pair(std::string("0dd4"), std::string("0200")));
  EXPECT_EQ(devices[3], std::make_pair(std::string(" 0416"), std::string("5011 ")));
  EXPECT_TRUE(agent::parseUsbListing("").empty());
}

TEST(UsbListing, ProductNameFromVerboseListing) {
  struct Case {
    const char* output;
    const char* name;
  };
  const Case cases[] = {
      {"  idProduct          0x0e15 \n  iProduct                2 TM-T20II\n  iSerial 3 X\n",
       "TM-T20II"},
      // the last digit-blank place decides, so a name with digits keeps its tail
      {"  iProduct                2 Model 80 Printer\n", "Printer"},
      // two identical devices: two names joined by a line feed
      {"  iProduct 2 Cash Drawer\n  iProduct 2 Cash Drawer\n", "Cash Drawer\nCash Drawer"},
      // no digit-blank place: the whole line stays
      {"iProduct\n", "iProduct"},
      {"no product line\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::parseProductName(c.output), c.name) << c.output;
}

TEST(AllowList, SubstringTestOnAFileReadAfresh) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  auto printer = agent::createPeripheral(42, "04b8", "0e15");
  EXPECT_EQ(printer.TillnexId, 42);
  EXPECT_TRUE(printer.TypeIndicator.empty());

  EXPECT_TRUE(agent::isAllowedPeripheral(printer)) << "no file admits every device";

  struct Case {
    const char* content;
    bool allowed;
  };
  const Case cases[] = {
      {"", false},
      {"04b8:0e15\n", true},
      {"printer 104b8:0e151 in the back", true},
      {"04B8:0E15\n", false},
      {"04b8 0e15\n", false},
  };
  for (const Case& c : cases) {
    WriteFile(dir / agent::kAllowListFile, c.content);
    EXPECT_EQ(agent::isAllowedPeripheral(printer), c.allowed) << "'" << c.content << "'";
  }

  std::filesystem::remove(dir / agent::kAllowListFile);
  std::filesystem::create_directory(dir / agent::kAllowListFile);
  EXPECT_TRUE(agent::isAllowedPeripheral(printer)) << "a directory cannot be read: admit all";
}

TEST(AllowList, RegisteredEntriesCompareByteForByte) {
  tillnex::Config config;
  auto p = agent::createPeripheral(1, "04b8", "0e15");
  EXPECT_FALSE(agent::isRegistered(p, config));
  config.Peripherals = {"0dd40200", "04B80E15"};
  EXPECT_FALSE(agent::isRegistered(p, config));
  config.Peripherals.push_back("04b80e15");
  EXPECT_TRUE(agent::isRegistered(p, config));
}

}  // namespace
