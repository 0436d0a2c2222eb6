// The host set-up shipped in packaging/: the device-manager rules run by the
// real udevadm on a recorded till (umockdev), the printer set-up command on
// the same till with stand-in CUPS tools, and the service unit checked by
// systemd-analyze.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "run_program.h"
#include "support/test_support.h"

namespace {
namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::SourceDir;
using testing_support::TempDir;
using testing_support::WriteFile;
using tools_test::RunProgram;

const std::string kTill = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";

fs::path Fixture() { return SourceDir() / "tests/tools/fixtures/till.umockdev"; }

bool HaveProgram(const std::string& name) {
  return RunProgram({"sh", "-c", "command -v " + name}).status == 0;
}

// The properties udevadm test prints at its end, as KEY=VALUE lines.
std::map<std::string, std::string> Properties(const std::string& output) {
  std::map<std::string, std::string> props;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq);
    if (key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) continue;
    props[key] = line.substr(eq + 1);
  }
  return props;
}

// Our rules alone in /etc/udev/rules.d (in a mount namespace of its own, so
// the machine's rules stay untouched), the system's default rules beside
// them, and the recorded till in place of /sys.
class UdevRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("udevadm") || !HaveProgram("umockdev-run") || !HaveProgram("unshare"))
      GTEST_SKIP() << "needs udevadm (package udev), umockdev-run and unshare";
    fs::copy_file(SourceDir() / "packaging/70-tillnex.rules", rules_ / "70-tillnex.rules");
    auto probe = RunProgram({"unshare", "-m", "sh", "-c",
                             "mount --bind " + rules_.path().string() + " /etc/udev/rules.d"});
    if (probe.status != 0) GTEST_SKIP() << "cannot make a mount namespace here: " << probe.err;
  }

  tools_test::ProgramRun Test(const std::string& action, const std::string& syspath) {
    return RunProgram({"unshare", "-m", "sh", "-c",
                       "mount --bind \"$1\" /etc/udev/rules.d && exec umockdev-run -d \"$2\" -- "
                       "udevadm test --action=\"$3\" \"$4\"",
                       "sh", rules_.path().string(), Fixture().string(), action, syspath});
  }

  TempDir rules_;
};

TEST_F(UdevRules, PrinterAndHidNodesCarryWhatTheAgentReads) {
  struct Case {
    std::string syspath;
    std::map<std::string, std::string> want;  // "" = the property must be absent
  } cases[] = {
      {kTill + "1-1/1-1:1.0/usbmisc/lp0",
       {{"DEVICETYPE", "LP"},
        {"VENDORID", "0dd4"},
        {"PRODUCTID", "0200"},
        {"MANUFACTURER", "Fake"},
        {"PRODUCT", "Receipt Printer"},
        {"DEVNAME", "/dev/usb/lp0"}}},
      {kTill + "1-2/1-2:1.0/0003:0416:5011.0001/hidraw/hidraw0",
       {{"DEVICETYPE", "HID"},
        {"VENDORID", "0416"},
        {"PRODUCTID", "5011"},
        {"MANUFACTURER", "Fake"},
        {"PRODUCT", "Cash Drawer"},
        {"DEVNAME", "/dev/hidraw0"}}},
      // Every USB HID node keeps its properties (the allow-list decides), also
      // one the service user may not open.
      {kTill + "1-3/1-3:1.1/0003:046D:C31C.0004/hidraw/hidraw3",
       {{"DEVICETYPE", "HID"},
        {"VENDORID", "046d"},
        {"PRODUCTID", "c31c"},
        {"MANUFACTURER", "Logitech"},
        {"PRODUCT", "USB Keyboard"},
        {"DEVNAME", "/dev/hidraw3"}}},
      // An HID device without a USB parent is no peripheral of the agent.
      {"/sys/devices/virtual/misc/uhid/0005:046D:B33F.0002/hidraw/hidraw1",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"DEVNAME", "/dev/hidraw1"}}},
      // The USB devices themselves get no device type (the agent would take
      // each twice otherwise).
      {kTill + "1-1", {{"DEVICETYPE", ""}, {"VENDORID", ""}}},
      {kTill + "1-2", {{"DEVICETYPE", ""}}},
  };
  for (const auto& c : cases) {
    auto run = Test("add", c.syspath);
    ASSERT_EQ(run.status, 0) << c.syspath << "\n" << run.err;
    auto props = Properties(run.out + "\n" + run.err);
    ASSERT_EQ(props["ACTION"], "add") << "no properties from udevadm for " << c.syspath << "\n"
                                      << run.out << run.err;
    for (const auto& [key, value] : c.want) {
      if (value.empty()) {
        EXPECT_EQ(props.count(key), 0u) << c.syspath << " " << key << "=" << props[key];
      } else {
        EXPECT_EQ(props[key], value) << c.syspath << " " << key;
      }
    }
  }
}

// The rule lines of ours that set a node's group or mode, as udevadm test
// names them ("<node>: <file>:<line> MODE 0660"); the group may be unknown on
// a test machine (no "tillnex" user here), the mode is set regardless.
std::vector<std::string> AccessGrants(const std::string& output) {
  std::vector<std::string> grants;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("tillnex") == std::string::npos || line.find("rules:") == std::string::npos) continue;
    if (line.find(" MODE ") != std::string::npos || line.find(" GROUP ") != std::string::npos ||
        line.find(" OWNER ") != std::string::npos)
      grants.push_back(line);
  }
  return grants;
}

// The line an installer adds for a new drawer model, as the rules file's
// header gives it, filled with the ids.
std::string LocalDrawerLine(const std::string& vendorId, const std::string& productId) {
  std::istringstream lines(ReadFile(SourceDir() / "packaging/70-tillnex.rules"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("ATTR{idVendor}==\"abcd\"") == std::string::npos) continue;
    line.erase(0, line.find("SUBSYSTEM"));
    line.replace(line.find("abcd"), 4, vendorId);
    line.replace(line.find("1234"), 4, productId);
    return line + "\n";
  }
  ADD_FAILURE() << "no example line for a new drawer model in 70-tillnex.rules";
  return "";
}

TEST_F(UdevRules, ServiceGroupReachesOnlyTheDrawersItServes) {
  const std::string keyboard = kTill + "1-3";  // boot keyboard and media keys (generic HID)
  const std::string securityKey = kTill + "1-4";  // FIDO security key (generic HID)
  struct Case {
    std::string what, syspath;
    bool listedByInstaller;  // the security key's ids in the local drawer file
    bool access;
  } cases[] = {
      {"drawer", kTill + "1-2", false, true},
      {"drawer's hidraw node (the agent uses libusb)",
       kTill + "1-2/1-2:1.0/0003:0416:5011.0001/hidraw/hidraw0", false, false},
      {"printer", kTill + "1-1", false, false},
      {"keyboard", keyboard, false, false},
      {"keyboard's media-key hidraw node", keyboard + "/1-3:1.1/0003:046D:C31C.0004/hidraw/hidraw3",
       false, false},
      {"security key", securityKey, false, false},
      {"security key's hidraw node", securityKey + "/1-4:1.0/0003:1050:0120.0005/hidraw/hidraw4", false,
       false},
      {"a model the installer listed", securityKey, true, true},
      {"drawer beside the installer's list", kTill + "1-2", true, true},
      {"hidraw node of a model the installer listed",
       securityKey + "/1-4:1.0/0003:1050:0120.0005/hidraw/hidraw4", true, false},
  };
  for (const auto& c : cases) {
    const fs::path local = rules_ / "69-tillnex-drawers-local.rules";
    if (c.listedByInstaller) {
      WriteFile(local, "# drawers added on this box\n" + LocalDrawerLine("1050", "0120"));
    } else {
      fs::remove(local);
    }
    auto run = Test("add", c.syspath);
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.err;
    auto grants = AccessGrants(run.out + "\n" + run.err);
    if (c.access) {
      auto setsMode = [](const std::string& g) { return g.find(" MODE 0660") != std::string::npos; };
      EXPECT_TRUE(std::any_of(grants.begin(), grants.end(), setsMode)) << c.what << "\n" << run.err;
      if (c.listedByInstaller && c.syspath == securityKey) {
        EXPECT_NE(run.err.find("69-tillnex-drawers-local.rules"), std::string::npos)
            << "the installer's file was not read\n" << run.err;
      }
    } else {
      EXPECT_TRUE(grants.empty()) << c.what << ": " << grants.front();
    }
  }
}

// --- tillnex-setup-printer -------------------------------------------------

class SetupPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("umockdev-run")) GTEST_SKIP() << "needs umockdev-run";
    // Stand-ins for the two CUPS tools: lpinfo lists what the test says,
    // lpadmin records its arguments.
    WriteFile(bin_ / "lpinfo", "#!/bin/sh\ncat \"" + (bin_ / "devices").string() + "\"\n");
    WriteFile(bin_ / "lpadmin",
              "#!/bin/sh\nprintf '%s|' \"$@\" >> \"" + (bin_ / "calls").string() + "\"\necho >> \"" +
                  (bin_ / "calls").string() + "\"\n");
    fs::permissions(bin_ / "lpinfo", fs::perms::owner_all);
    fs::permissions(bin_ / "lpadmin", fs::perms::owner_all);
  }
  tools_test::ProgramRun Setup(const std::vector<std::string>& args, const std::string& devices,
                               const fs::path& till = Fixture()) {
    WriteFile(bin_ / "devices", devices);
    std::vector<std::string> argv{"umockdev-run", "-d", till.string(), "--",
                                  (SourceDir() / "packaging/tillnex-setup-printer").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"PATH", bin_.path().string() + ":" + std::getenv("PATH")}});
  }
  std::string Calls() {
    std::error_code ec;
    return fs::exists(bin_ / "calls", ec) ? ReadFile(bin_ / "calls") : "";
  }
  TempDir bin_;
};

const std::string kTwoUsbPrinters =
    "network socket\n"
    "direct usb://Other/Label%20Printer?serial=LBL9\n"
    "direct usb://Fake/Receipt%20Printer?serial=PRN0001\n";

// What every queue gets besides its device: not shared, only the service
// user and root may print, a failed job is dropped, a stuck one cancelled.
const std::string kQueueSettings =
    "-o|printer-is-shared=false|-o|printer-error-policy=abort-job|-o|job-cancel-after-default=120|"
    "-u|allow:tillnex,root|";

TEST_F(SetupPrinter, FindsThePluggedInPrinterAndItsUriBySerial) {
  auto run = Setup({}, kTwoUsbPrinters);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Calls(), "-p|0dd4-0200|-E|-v|usb://Fake/Receipt%20Printer?serial=PRN0001|-m|raw|" + kQueueSettings + "\n");
  EXPECT_NE(run.out.find("queue 0dd4-0200 ready"), std::string::npos) << run.out;
}

// The printer's product or serial text as the device reports it may be
// empty or hold a line feed; neither may pick a printer (a line of a
// multi-line text matches some other printer's URI).
TEST_F(SetupPrinter, NeverPicksAPrinterByAnEmptyOrMultiLineText) {
  const std::string till = ReadFile(Fixture());
  auto variant = [&](const std::string& product, const std::string& serial) {
    std::string text = till;
    text.replace(text.find("A: product=Receipt Printer\\n"), std::string("A: product=Receipt Printer\\n").size(),
                 "A: product=" + product + "\\n");
    text.replace(text.find("A: serial=PRN0001\\n"), std::string("A: serial=PRN0001\\n").size(),
                 "A: serial=" + serial + "\\n");
    const fs::path path = bin_ / "till-variant.umockdev";
    WriteFile(path, text);
    return path;
  };
  const std::string threeUris =
      "direct usb://Other/Label%20Printer?serial=LBL9\n"
      "direct usb://Fake/Receipt%20Printer?serial=PRN0001\n"
      "direct usb://Fake/Receipt%20Printer%20Plus?serial=PRN0002\n";
  struct Case {
    std::string name;
    std::string product, serial;
    std::string uri;  // "" = no queue made, the installer must choose
  } cases[] = {
      {"serial with a line feed inside", "Receipt Printer", "PRN0001\\nLBL9",
       "usb://Fake/Receipt%20Printer?serial=PRN0001"},
      {"product with a line feed inside", "Receipt\\nPrinter", "", ""},
      {"product and serial empty", "", "", ""},
      {"blank product", "   ", "", ""},
      {"product is only a part of a model", "Receipt", "", ""},
      {"serial is only a part of a serial", "", "PRN000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(bin_ / "calls", "");
    fs::remove(bin_ / "calls");
    auto run = Setup({}, threeUris, variant(c.product, c.serial));
    if (c.uri.empty()) {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE(run.err.find("choose one with --uri"), std::string::npos) << run.err;
      EXPECT_EQ(Calls(), "");
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(Calls(), "-p|0dd4-0200|-E|-v|" + c.uri + "|-m|raw|" + kQueueSettings + "\n");
    }
  }
}

TEST_F(SetupPrinter, FailuresInWordsAndNothingCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string devices;
    int status;
    std::string text;
  } cases[] = {
      {{"0416:5011"}, kTwoUsbPrinters, 1, "no USB printer 0416:5011 is plugged in (found: 0dd4:0200 )"},
      {{"0DD4:02"}, kTwoUsbPrinters, 2, "are not USB ids"},
      {{"--frob"}, kTwoUsbPrinters, 2, "unknown option --frob"},
      {{}, "network socket\n", 1, "CUPS sees no USB printer"},
      {{}, "direct usb://A/B?serial=1\ndirect usb://C/D?serial=2\n", 1,
       "cannot tell which of CUPS's USB printers is 0dd4:0200; choose one with --uri"},
      {{"--dry-run"}, kTwoUsbPrinters, 0, "would run lpadmin -p 0dd4-0200"},
  };
  for (const auto& c : cases) {
    auto run = Setup(c.args, c.devices);
    EXPECT_EQ(run.status, c.status) << c.text << "\n" << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos)
        << c.text << "\nout: " << run.out << "\nerr: " << run.err;
    EXPECT_EQ(Calls(), "") << c.text;
  }
}

TEST_F(SetupPrinter, GivenUriAndUpperCaseIdsAreUsedAsTheyAre) {
  auto run = Setup({"--uri", "usb://Fake/Receipt%20Printer", "0DD4:0200"}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Calls(), "-p|0dd4-0200|-E|-v|usb://Fake/Receipt%20Printer|-m|raw|" + kQueueSettings + "\n");
  auto other = Setup({"--uri", "usb://Fake/Receipt%20Printer", "--user", "till-svc", "0dd4:0200"}, "");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_NE(Calls().find("|-u|allow:till-svc,root|"), std::string::npos) << Calls();
  auto bad = Setup({"--uri", "usb://Fake/Receipt%20Printer", "--user", "a,b", "0dd4:0200"}, "");
  EXPECT_EQ(bad.status, 2) << bad.err;
}

// The queue the command makes on the real CUPS scheduler: only the service
// user and root may print to it, it is not shared, and a job the printer
// fails is dropped without stopping the queue or coming back later.
TEST(SetupPrinterOnCups, TheQueueIsTheAgentsAloneAndDropsAFailedJob) {
  if (RunProgram({"lpstat", "-r"}).out.find("is running") == std::string::npos) {
    GTEST_SKIP() << "needs the CUPS scheduler (scripts/test-services.sh start)";
  }
  const std::string ids = fmt::format("5e7{:x}:{:04x}", ::getpid() % 16, 0x1000 + ::getpid() % 0xf000);
  const std::string queue = ids.substr(0, 4) + "-" + ids.substr(5);
  TempDir dir;
  const fs::path jobs = dir / "jobs";
  fs::create_directories(jobs);
  struct Remove {
    std::string queue;
    ~Remove() { (void)RunProgram({"lpadmin", "-x", queue}); }
  } remove{queue};
  auto run = RunProgram({(SourceDir() / "packaging/tillnex-setup-printer").string(), "--uri",
                         "tillnex-capture:" + jobs.string(), "--user", "daemon", ids});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  auto lp = [&](const std::string& user) {
    std::vector<std::string> argv = {"lp", "-d", queue, "/etc/hostname"};
    if (user != "root") argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
    return RunProgram(argv);
  };
  auto printed = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(jobs)) n += e.path().filename().string()[0] != '.';
    return n;
  };
  auto idle = [&] {
    return testing_support::WaitFor([&] { return RunProgram({"lpstat", "-o", queue}).out.empty(); },
                                    std::chrono::seconds(20));
  };
  EXPECT_NE(lp("nobody").status, 0) << "another user printed to the agent's queue";
  auto options = RunProgram({"lpoptions", "-p", queue}).out;
  EXPECT_NE(options.find("printer-is-shared=false"), std::string::npos) << options;
  EXPECT_NE(options.find("job-cancel-after=120"), std::string::npos) << options;

  WriteFile(jobs.string() + ".mode", "fail");
  ASSERT_EQ(lp("daemon").status, 0);
  EXPECT_TRUE(idle()) << "a failed job stayed queued: " << RunProgram({"lpstat", "-o", queue}).out;
  EXPECT_EQ(RunProgram({"lpstat", "-p", queue}).out.find("disabled"), std::string::npos)
      << "a failed job stopped the queue";
  fs::remove(jobs.string() + ".mode");
  ASSERT_EQ(lp("root").status, 0);
  EXPECT_TRUE(idle());
  EXPECT_EQ(printed(), 1u) << "the failed job came back, or the good one did not print";
}

// --- the service unit ---------------------------------------------------------

TEST(ServiceUnit, SystemdAcceptsItWithoutComplaint) {
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "needs systemd-analyze";
  const fs::path built = testing_support::BinaryDir() / "packaging/tillnex.service";
  std::string unit = ReadFile(built);
  for (const char* want :
       {"User=tillnex", "WorkingDirectory=/var/lib/tillnex", "Restart=on-failure",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK", "DeviceAllow=char-usb_device rw"})
    EXPECT_NE(unit.find(want), std::string::npos) << want;
  // No group "lp" (it reads every user's retained print jobs) nor "plugdev",
  // and no hidraw nodes: the drawer is reached through libusb.
  for (const char* unwanted : {"SupplementaryGroups", "plugdev", "char-hidraw"})
    EXPECT_EQ(unit.find(unwanted), std::string::npos) << unwanted;
  // The installed path of the agent does not exist here: point it at the
  // built one for the check.
  auto exec = unit.find("ExecStart=");
  ASSERT_NE(exec, std::string::npos);
  unit.replace(exec, unit.find('\n', exec) - exec,
               "ExecStart=" + testing_support::AgentBinary().string());
  TempDir dir;
  WriteFile(dir / "tillnex.service", unit);
  auto run = RunProgram({"systemd-analyze", "verify", "--man=no", (dir / "tillnex.service").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "systemd-analyze warned about the unit";
}

}  // namespace
