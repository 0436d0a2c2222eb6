#include "agent/usb_scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

using Ids = std::pair<std::string, std::string>;

TEST(UsbListing, IdsOnlyFromTheirFixedPlaceInLsusbLines) {
  struct Case {
    const char* line;
    std::optional<Ids> ids;
  };
  const Case cases[] = {
      {"Bus 001 Device 002: ID 0416:5011 Winbond Electronics Corp.", Ids{"0416", "5011"}},
      {"Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub", Ids{"1d6b", "0003"}},
      {"Bus 001 Device 004: ID 04b8:0e15", Ids{"04b8", "0e15"}},  // a device without a name
      // The name is the device's own text: ids in it are not the device's.
      {"Bus 001 Device 005: ID 1234:abcd Gadget ID 0416:5011", Ids{"1234", "abcd"}},
      {"Bus 001 Device 006: ID 1234:abcd ID 0416:5011", Ids{"1234", "abcd"}},
      {"Bus 001 Device 007: ID 0416:5011\tname", std::nullopt},
      {"Gadget ID 0416:5011", std::nullopt},
      {"0416:5011", std::nullopt},  // what the former listing pipeline left of a line
      {"Bus 001 Device 008: ID 04B8:0E15 upper-case ids", std::nullopt},
      {"Bus 001 Device 009: ID 04b8:0e15x", std::nullopt},
      {"Bus 001 Device 010: ID 04b8:0e1 short", std::nullopt},
      {" Bus 001 Device 011: ID 04b8:0e15 indented", std::nullopt},
      {"Bus 1 Device 2: ID 04b8:0e15", std::nullopt},
      {"Bus 001 Device 012: ID 04b8-0e15", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto devices = agent::parseUsbListing(c.line);
    if (c.ids) {
      ASSERT_EQ(devices.size(), 1u) << c.line;
      EXPECT_EQ(devices[0], *c.ids) << c.line;
    } else {
      EXPECT_TRUE(devices.empty()) << c.line << " gave " << devices[0].first << ":" << devices[0].second;
    }
  }

  // A whole listing: lines in order, odd lines skipped.
  auto devices = agent::parseUsbListing(
      "Bus 002 Device 001: ID 1d6b:0003 Linux Foundation 3.0 root hub\n"
      "lsusb: cannot open something\n"
      "Bus 001 Device 003: ID 0dd4:0200 Custom Engineering SPA\n"
      "Bus 001 Device 004: ID 0dd4:0200 Custom Engineering SPA\n");
  EXPECT_EQ(devices, (std::vector<Ids>{{"1d6b", "0003"}, {"0dd4", "0200"}, {"0dd4", "0200"}}));
}

TEST(UsbListing, ProductNameIsTheDevicesWholeProductString) {
  struct Case {
    const char* output;
    const char* name;
  };
  const Case cases[] = {
      {"  idProduct          0x0e15 \n  iProduct                2 TM-T20II\n  iSerial 3 X\n",
       "TM-T20II"},
      // digits and blanks inside the name are the name's own
      {"  iProduct                2 POS 80 Printer\n", "POS 80 Printer"},
      {"  iProduct                2 Star TSP100 Cutter\n", "Star TSP100 Cutter"},
      {"  iProduct               12 Model 80 2 Printer  \n", "Model 80 2 Printer"},
      {"  iProduct 2  Padded Name  \n", "Padded Name"},  // blanks around the string trimmed
      // two identical devices: two names joined by a line feed
      {"  iProduct 2 Cash Drawer\n  iProduct 2 Cash Drawer\n", "Cash Drawer\nCash Drawer"},
      // a string index without a string (0: the device names none)
      {"  iProduct                0 \n", ""},
      {"  iProduct                0\n", ""},
      // only a line whose first word is iProduct holds the product string
      {"  iManufacturer           1 iProduct 3 Forged\n  iProduct 2 Real\n", "Real"},
      {"  iProductX 2 Other\n", ""},
      {"iProduct\n", ""},
      {"no product line\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(agent::parseProductName(c.output), c.name) << c.output;
}

// listUSBDevices with a scripted lsusb first on PATH.
class ListUsbDevices : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // The listing (no arguments) prints `listing`; "-v -d <ids>" runs `verbose`
  // (shell commands).
  void ScriptLsusb(const std::string& listing, const std::string& verbose) {
    const auto file = bin_ / "lsusb";
    WriteFile(file, "#!/bin/sh\nif [ $# -eq 0 ]; then\n" + listing + "\nexit 0\nfi\n" + verbose +
                        "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  TempDir bin_;
  std::string oldPath_;
};

TEST_F(ListUsbDevices, DeviceNamedLikeAnotherDeviceKeepsItsOwnIds) {
  ScriptLsusb(
      "echo 'Bus 001 Device 005: ID 1234:abcd Gadget ID 0416:5011'",
      "[ \"$*\" = '-v -d 1234:abcd' ] && printf '  iProduct                2 Gadget ID 0416:5011\\n'");
  tillnex::Config config;
  config.TillnexId = 7;
  auto devices = agent::listUSBDevices(config);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].GetVidPid(), "1234:abcd");
  EXPECT_EQ(devices[0].Name, "Gadget ID 0416:5011");
  EXPECT_EQ(devices[0].TillnexId, 7);
}

// A stuck lsusb is killed at the bound: the listing gives no devices, a stuck
// name query an empty name, and each is logged; later runs are not held up.
TEST_F(ListUsbDevices, StuckLsusbIsBounded) {
  tillnex::Config config;
  const auto bound = std::chrono::milliseconds(300);
  struct Case {
    const char* name;
    std::string listing;
    std::string verbose;
    std::size_t devices;
  };
  const Case cases[] = {
      {"listing", "exec sleep 30", "", 0},
      {"name query", "echo 'Bus 001 Device 002: ID 0416:5011 Drawer'", "exec sleep 30", 1},
  };
  for (const Case& c : cases) {
    ScriptLsusb(c.listing, c.verbose);
    logging::CaptureForTest log;
    const auto start = std::chrono::steady_clock::now();
    auto devices = agent::listUSBDevices(config, bound);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name << ": the child was not killed at the bound";
    ASSERT_EQ(devices.size(), c.devices) << c.name;
    if (c.devices > 0) {
      EXPECT_EQ(devices[0].Name, "") << c.name;
    }
    ASSERT_EQ(log.Messages().size(), 1u) << c.name;
    EXPECT_NE(log.Messages()[0].find("did not finish within 300 ms"), std::string::npos)
        << log.Messages()[0];
  }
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
