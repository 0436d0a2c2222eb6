// The real hidapi (libusb backend) and the real lsusb on a USB bus that
// umockdev emulates: fixtures/bus.umockdev holds a receipt printer 0dd4:0200
// (printer class, no HID) and a cash drawer 0416:5011 (HID, interrupt IN and
// OUT endpoints, product string "Cash Drawer"). umockdev works through
// LD_PRELOAD, so each case runs hid_probe under umockdev-run and reads what it
// printed. The drawer's side of a conversation is a usbmon capture written
// by fixtures/drawer_capture.py; umockdev replays it strictly in order and
// refuses a transfer that differs from the recorded one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

const fs::path kFixtures = testing_support::SourceDir() / "tests/peripheral/fixtures";
const fs::path kBus = kFixtures / "bus.umockdev";
constexpr const char* kDrawerSysfs = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";

struct ProbeResult {
  std::string reply;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::vector<std::string> logs;
  std::map<std::string, std::string> fields;
  std::string output;
  std::chrono::steady_clock::duration elapsed{};
};

struct Emulation {
  fs::path bus = kBus;
  // drawer_capture.py arguments; nullopt runs without a capture (the bus
  // answers enumeration, but string reads and transfers get nothing).
  std::optional<std::vector<std::string>> capture;
};

class HidEmulatedTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // AddressSanitizer builds refuse to start when umockdev's preload comes
    // first; the order does not matter to the checks here.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
             1);
  }

  ProbeResult Probe(const Emulation& emulation, std::vector<std::string> args) {
    std::vector<std::string> argv = {"umockdev-run", "-d", emulation.bus.string()};
    if (emulation.capture) {
      const fs::path pcap = dir_ / ("capture" + std::to_string(++captures_) + ".pcap");
      std::vector<std::string> writer = {"/usr/bin/python3",
                                         (kFixtures / "drawer_capture.py").string(),
                                         pcap.string()};
      writer.insert(writer.end(), emulation.capture->begin(), emulation.capture->end());
      auto wrote = common::RunProcess(writer, common::ChildOutput::kCapture, 30s);
      EXPECT_TRUE(wrote && wrote->exit_status == 0) << "drawer_capture.py failed";
      argv.insert(argv.end(), {"-p", std::string(kDrawerSysfs) + "=" + pcap.string()});
    }
    argv.insert(argv.end(), {"--", TILLNEX_HID_PROBE});
    argv.insert(argv.end(), args.begin(), args.end());

    ProbeResult r;
    const auto start = std::chrono::steady_clock::now();
    auto run = common::RunProcess(argv, common::ChildOutput::kCapture, 60s);
    r.elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.has_value()) << run.error().text;
    if (!run) return r;
    EXPECT_EQ(run->exit_status, 0) << run->output;
    r.output = run->output;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
      std::size_t nl = r.output.find('\n', pos);
      if (nl == std::string::npos) nl = r.output.size();
      const std::string line = r.output.substr(pos, nl - pos);
      pos = nl + 1;
      auto value = [&](std::string_view key) { return line.substr(key.size()); };
      if (line.starts_with("reply: ")) r.reply = value("reply: ");
      else if (line.starts_with("error: ")) r.error = value("error: ");
      else if (line.starts_with("result: ")) r.result = value("result: ");
      else if (line.starts_with("log: ")) r.logs.push_back(value("log: "));
      else if (auto eq = line.find('='); eq != std::string::npos)
        r.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }

  // The bus without the cash drawer: every block of the device file that
  // describes 1-2 or its interface is left out.
  fs::path UnpluggedDrawerBus() {
    const std::string all = testing_support::ReadFile(kBus);
    std::string kept;
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find("\n\n", pos);
      end = end == std::string::npos ? all.size() : end + 2;
      const std::string block = all.substr(pos, end - pos);
      if (block.find("/usb1/1-2") == std::string::npos) kept += block;
      pos = end;
    }
    const fs::path bus = dir_ / "unplugged.umockdev";
    testing_support::WriteFile(bus, kept);
    return bus;
  }

  TempDir dir_;
  int captures_ = 0;
};

// hidapi reads the drawer's manufacturer and product strings while it
// enumerates; the capture answers them.
const std::vector<std::string> kStringsOnly = {};

TEST_F(HidEmulatedTest, SetDeviceHIDMakesTheDrawerACashDrawer) {
  ProbeResult r = Probe({.capture = kStringsOnly}, {"set-hid", "0416", "5011"});
  EXPECT_EQ(r.result, "true") << r.output;
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.fields["name"], "Cash Drawer");
  EXPECT_EQ(r.fields["type"], "cash_drawer");
  EXPECT_EQ(r.fields["canPrint"], "false");
  EXPECT_EQ(r.fields["isCashDrawer"], "true");
  EXPECT_EQ(r.fields["vendor"], "0416");
  EXPECT_EQ(r.fields["product"], "5011");
  EXPECT_EQ(r.fields["release"], "0100");
  EXPECT_EQ(r.fields["manufacturer"], "Fake");
  EXPECT_EQ(r.fields["productString"], "Cash Drawer");
  EXPECT_EQ(r.fields["serial"], "") << "the drawer has no serial number string";
  EXPECT_EQ(r.fields["interface"], "0");
  EXPECT_FALSE(r.fields["path"].empty());
}

TEST_F(HidEmulatedTest, SetDeviceHIDLeavesANonHidDeviceUnchanged) {
  for (auto [vendor, product] : {std::pair{"0dd4", "0200"}, {"1234", "5678"}, {"0dd4", "0000"}}) {
    ProbeResult r = Probe({}, {"set-hid", vendor, product});
    EXPECT_EQ(r.result, "false") << r.output;
    EXPECT_EQ(r.error, "device not found");
    EXPECT_EQ(r.fields["name"], "from discovery");
    EXPECT_EQ(r.fields["type"], "");
    EXPECT_EQ(r.fields["isCashDrawer"], "false");
    EXPECT_EQ(r.fields["vendor"], "0000") << "Device stays empty";
  }
}

TEST_F(HidEmulatedTest, HIDInfoFindsTheFirstMatchingInterface) {
  struct Case {
    const char* vendor;
    const char* product;
    std::optional<std::string> error;  // nullopt: the drawer's interface is found
  } cases[] = {
      {"0416", "5011", std::nullopt},
      {"00416", "05011", std::nullopt},  // leading zeros
      {"0000", "0000", std::nullopt},    // 0 matches any id: the bus's only HID interface
      {"0000", "5011", std::nullopt},
      {"0416", "0000", std::nullopt},
      {"0dd4", "0200", "can't find hid. vendor id: 0dd4"},
      {"0DD4", "0000", "can't find hid. vendor id: 0DD4"},
      {"1234", "5011", "can't find hid. vendor id: 1234"},
  };
  for (const Case& c : cases) {
    ProbeResult r = Probe({}, {"info", c.vendor, c.product});
    EXPECT_EQ(r.error, c.error) << c.vendor << ":" << c.product << "\n" << r.output;
    if (!c.error) {
      EXPECT_EQ(r.fields["vendor"], "0416");
      EXPECT_EQ(r.fields["product"], "5011");
    }
  }
}

TEST_F(HidEmulatedTest, IsHIDOnlyForAFoundInterfaceWithNonZeroIds) {
  const fs::path unplugged = UnpluggedDrawerBus();
  struct Case {
    fs::path bus;
    const char* vendor;
    const char* product;
    const char* isHid;
  } cases[] = {
      {kBus, "0416", "5011", "true"},  {kBus, "0000", "0000", "true"},
      {kBus, "0dd4", "0200", "false"}, {kBus, "0416", "1FFFF", "false"},
      {unplugged, "0416", "5011", "false"}, {unplugged, "0000", "0000", "false"},
  };
  for (const Case& c : cases) {
    ProbeResult r = Probe({.bus = c.bus, .capture = std::nullopt}, {"is-hid", c.vendor, c.product});
    EXPECT_EQ(r.result, c.isHid) << c.bus << " " << c.vendor << ":" << c.product;
  }
}

TEST_F(HidEmulatedTest, IsConnectedAsksLsusb) {
  const fs::path unplugged = UnpluggedDrawerBus();
  struct Case {
    fs::path bus;
    const char* vendor;
    const char* product;
    const char* connected;
  } cases[] = {
      {kBus, "0dd4", "0200", "true"},       {kBus, "0416", "5011", "true"},
      {kBus, "1234", "5678", "false"},      {kBus, "zz", "yy", "false"},
      {unplugged, "0416", "5011", "false"}, {unplugged, "0dd4", "0200", "true"},
  };
  for (const Case& c : cases) {
    ProbeResult r = Probe({.bus = c.bus, .capture = std::nullopt}, {"is-connected", c.vendor, c.product});
    EXPECT_EQ(r.result, c.connected) << c.bus << " " << c.vendor << ":" << c.product;
  }
}

TEST_F(HidEmulatedTest, OpenWritesTheSingleByte01) {
  ProbeResult r = Probe({.capture = std::vector<std::string>{"--write", "01"}},
                        {"action", "0416", "5011", "open"});
  EXPECT_EQ(r.reply, "OK") << r.output;
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.logs, std::vector<std::string>{"Written 1 bytes"});
}

TEST_F(HidEmulatedTest, OpenThatTheDrawerDoesNotTakeIsAWriteError) {
  // This drawer's recording expects the byte 02: the write of 01 is refused.
  ProbeResult r = Probe({.capture = std::vector<std::string>{"--write", "02"}},
                        {"action", "0416", "5011", "open"});
  EXPECT_EQ(r.reply, "") << r.output;
  ASSERT_TRUE(r.error.has_value());
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0], "Write failed: " + *r.error);
  EXPECT_NE(r.error->find("0416:5011"), std::string::npos) << *r.error;
}

TEST_F(HidEmulatedTest, StatusJudgesTheFirstByteOfTheSecondReport) {
  struct Case {
    std::vector<std::string> reports;
    std::string reply;
    std::optional<std::string> error;
  } cases[] = {
      {{"80", "80"}, "open", std::nullopt},
      {{"80", "00"}, "closed", std::nullopt},
      {{"00", "80"}, "open", std::nullopt},
      {{"01", "00"}, "closed", std::nullopt},
      {{"8000000000000000", "0080808080808080"}, "closed", std::nullopt},
      {{"0000000000000000", "80ffffffffffffff"}, "open", std::nullopt},
      {{"00", "01"}, "", "unknown status"},
      {{"80", "7f"}, "", "unknown status"},
      {{"80", "ff00"}, "", "unknown status"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> capture;
    for (const std::string& report : c.reports) capture.insert(capture.end(), {"--report", report});
    ProbeResult r = Probe({.capture = capture}, {"action", "0416", "5011", "status"});
    const std::string which = c.reports[0] + "," + c.reports[1];
    EXPECT_EQ(r.reply, c.reply) << which << "\n" << r.output;
    EXPECT_EQ(r.error, c.error) << which;
    EXPECT_EQ(r.logs, std::vector<std::string>{}) << which;
  }
}

TEST_F(HidEmulatedTest, StatusOfADrawerThatFallsSilentAnswersWithinTheBound) {
  struct Case {
    std::vector<std::string> capture;
    std::string reply;
    std::optional<std::string> error;
  } cases[] = {
      // Only one report: the second read runs out and the first report's
      // byte decides.
      {{"--report", "80"}, "open", std::nullopt},
      {{"--report", "00"}, "closed", std::nullopt},
      // No report at all.
      {{}, "", "unknown status"},
  };
  for (const Case& c : cases) {
    ProbeResult r = Probe({.capture = c.capture}, {"action", "0416", "5011", "status"});
    EXPECT_EQ(r.reply, c.reply) << r.output;
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.logs.size(), 1u) << r.output;
    EXPECT_TRUE(r.logs[0].starts_with("Unable to read status:  ")) << r.logs[0];
    EXPECT_GT(r.logs[0].size(), std::string("Unable to read status:  ").size());
    EXPECT_LT(r.elapsed, 10s);
  }
}

// A report of length 0 is a report: it leaves the byte as it was, and the
// read that took it did not fail.
TEST_F(HidEmulatedTest, StatusTakesAZeroLengthReportWithoutAFailedRead) {
  struct Case {
    std::vector<std::string> reports;
    std::string reply;
  } cases[] = {
      {{"80", ""}, "open"},
      {{"00", ""}, "closed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> capture;
    for (const std::string& report : c.reports) capture.insert(capture.end(), {"--report", report});
    ProbeResult r = Probe({.capture = capture}, {"action", "0416", "5011", "status"});
    EXPECT_EQ(r.reply, c.reply) << c.reports[0] << "\n" << r.output;
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.logs, std::vector<std::string>{}) << c.reports[0];
  }
}

TEST_F(HidEmulatedTest, DrawerRequestsWithTheDrawerUnpluggedOpenNothing) {
  const fs::path unplugged = UnpluggedDrawerBus();
  for (const char* request : {"open", "status"}) {
    ProbeResult r = Probe({.bus = unplugged, .capture = std::nullopt}, {"action", "0416", "5011", request});
    EXPECT_EQ(r.reply, "") << r.output;
    EXPECT_EQ(r.error, "can't find hid. vendor id: 0416");
    EXPECT_EQ(r.logs,
              std::vector<std::string>{"Finding HID error:  can't find hid. vendor id: 0416"});
  }
}

TEST_F(HidEmulatedTest, DrawerRequestsWithUnparsableIdsLogTheParseError) {
  ProbeResult r = Probe({}, {"action", "0x0416", "5011", "open"});
  EXPECT_EQ(r.reply, "") << r.output;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.logs, std::vector<std::string>{"Finding HID error:  " + *r.error});
}

}  // namespace
