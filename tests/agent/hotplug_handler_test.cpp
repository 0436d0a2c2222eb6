// The hot-plug handler on its own: removals and lost events as they touch
// lineprint, the printer the state loop prints on. (Additions go on to the
// back-end and the broker; the end-to-end tests cover them.)
#include "agent/hotplug_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent_state.h"
#include "agent/usb_scan.h"
#include "common/log.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedChdir;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds a uevent whose device path joins the ids, so "fe75" and "0001" give
// "/devices/test/fe750001", with the fields the handler reads carried as key/value pairs.
agent::UeventEvent Event(const std::string& action, const std::string& vid, const std::string& pid,
                         const std::string& devname) {
  return {action,
          "/devices/test/" + vid + pid,
          {{"ACTION", action},
           {"DEVICETYPE", "LP"},
           {"VENDORID", vid},
           {"PRODUCTID", pid},
           {"DEVNAME", devname}}};
}

class HotplugHandler : public testing::Test {
 protected:
  void SetUp() override {
    // Two models are allowed; fe75:0003 is outside the list, and its removal leaves the lineprint
    // state untouched.
    WriteFile(dir_ / agent::kAllowListFile, "fe75:0001 fe75:0002\n");
    // lsusb knows only the device fe75:0002.
    WriteFile(bin_ / "lsusb",
              "#!/bin/sh\n[ \"$1\" = -d ] && [ \"$2\" = fe75:0002 ] && echo 'Bus 001 Device 002: ID "
              "fe75:0002 P' && exit 0\nexit 1\n");
    // The script must be executable, and the test directory goes in front of PATH so this lsusb is
    // found before any real one.
    std::filesystem::permissions(bin_ / "lsusb", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to a default so that TearDown still has a value to restore.
    oldPath_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  static void SetLineprint(const std::string& vid, const std::string& pid, const std::string& devname) {
    peripheral::Peripheral p = agent::createPeripheral(0, vid, pid);
    p.DevName = devname;
    p.SetDeviceLP();
    agent::SharedState& s = agent::State();
    common::MutexLock lock(s.mu);
    s.lineprint = p;
    // The flag starts true so each case can show whether a removal cleared it.
    s.activationCodePrinted = true;
  }

  // Hands the items to a handler and waits until it has dealt with them all.
  static void Handle(const std::vector<agent::HotplugItem>& items) {
    // Close after the last Send lets the handler thread finish once the queue is drained, so join
    // returns only after every item was handled.
    agent::HotplugQueue queue;
    std::thread handler(agent::RunHotplugHandler, std::ref(queue));
    for (const auto& item : items) queue.Send(item);
    queue.Close();
    handler.join();
  }

  static std::pair<std::string, bool> Lineprint() {
    agent::SharedState& s = agent::State();
    common::MutexLock lock(s.mu);
    // A printer that cannot print reads as an empty id, which is how a forgotten lineprint shows
    // in the expectations.
    return {s.lineprint.CanPrint ? s.lineprint.GetVidPid() : "", s.activationCodePrinted};
  }

  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  TempDir bin_;
  std::string oldPath_;
};

TEST_F(HotplugHandler, RemovalForgetsOnlyTheLineprintPrinter) {
  struct Case {
    const char* name;
    agent::UeventEvent removal;
    std::string lineprintAfter;
    bool codePrintedAfter;
  };
  // Removing an allowed model clears the activation flag even when the lineprint printer is kept;
  // only the model outside the allow-list leaves it true.
  const Case cases[] = {
      {"the lineprint printer", Event("remove", "fe75", "0001", "/dev/usb/lp0"), "", false},
      {"another printer", Event("remove", "fe75", "0002", "/dev/usb/lp1"), "fe75:0001", false},
      {"the same model on another node", Event("remove", "fe75", "0001", "/dev/usb/lp1"),
       "fe75:0001", false},
      {"a printer outside the allow-list", Event("remove", "fe75", "0003", "/dev/usb/lp0"),
       "fe75:0001", true},
  };
  for (const Case& c : cases) {
    // Each case starts from the same lineprint, since an earlier case may have cleared it.
    SetLineprint("fe75", "0001", "/dev/usb/lp0");
    Handle({c.removal});
    EXPECT_EQ(Lineprint(), std::make_pair(c.lineprintAfter, c.codePrintedAfter)) << c.name;
  }
}

TEST_F(HotplugHandler, LostEventsAreLoggedOnceAndTheNextScanForgetsAPrinterThatIsGone) {
  logging::CaptureForTest log;
  SetLineprint("fe75", "0001", "/dev/usb/lp0");  // not on the bus any more
  // The fake lsusb does not know fe75:0001, yet without a lost event the recheck must not drop it.
  agent::recheckLineprintAfterLostEvents();
  EXPECT_EQ(Lineprint().first, "fe75:0001") << "nothing was lost: nothing to recheck";

  Handle({agent::UeventsLost{"Unable to read uevent, err: no buffer space available"}});
  // A single lost-event item yields exactly one log message.
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_NE(log.Messages()[0].find("Hot-plug events were lost"), std::string::npos) << log.Messages()[0];
  agent::recheckLineprintAfterLostEvents();
  // The fake lsusb exits 1 for fe75:0001, so the recheck forgets the printer and clears the flag.
  EXPECT_EQ(Lineprint(), std::make_pair(std::string(), false));

  // A printer still on the bus is kept.
  SetLineprint("fe75", "0002", "/dev/usb/lp1");
  Handle({agent::UeventsLost{"again"}});
  agent::recheckLineprintAfterLostEvents();
  // The fake lsusb answers for fe75:0002, so both the printer and the flag survive the recheck.
  EXPECT_EQ(Lineprint(), std::make_pair(std::string("fe75:0002"), true));
}

}  // namespace
