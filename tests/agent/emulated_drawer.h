// A USB bus emulated with libumockdev inside the test process, for running
// the real agent (and the real lsusb and hidapi it uses) against a cash
// drawer that behaves like one: the devices come from a .umockdev file, and
// the drawer's USB device node is answered by a handler here rather than by
// a recording. A recording is replayed strictly in order once per run, which
// cannot follow an agent that enumerates the drawer at every state check and
// opens it whenever a request arrives; the handler answers every request as
// it comes.
//
// What the drawer does:
//  - control requests: its device, configuration and string descriptors
//    (manufacturer "Fake", product "Cash Drawer", US English only), device
//    status; SET_REPORT is taken as an output report; anything else stalls;
//  - interrupt OUT (endpoint 01): an output report; the report 01 opens the
//    drawer;
//  - interrupt IN (endpoint 81): while the device is open, one input report
//    every 10 ms whose first byte is the drawer's state (00 closed, 80 open)
//    followed by seven zero bytes.
//
// Programs see the bus only with the environment of Environment(). The
// handler runs on libumockdev's worker thread; the methods here are safe to
// call from the test's thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class EmulatedDrawer {
 public:
  // busFile: a umockdev device file; drawerNode: the drawer's device node in
  // it (for instance "/dev/bus/usb/001/003"), whose "N:" line holds the
  // descriptors. Throws std::runtime_error when the bus cannot be set up.
  EmulatedDrawer(const std::filesystem::path& busFile, const std::string& drawerNode);
  ~EmulatedDrawer();
  EmulatedDrawer(const EmulatedDrawer&) = delete;
  EmulatedDrawer& operator=(const EmulatedDrawer&) = delete;

  // LD_PRELOAD and UMOCKDEV_DIR for a child process that should see the bus.
  std::map<std::string, std::string> Environment() const;

  // The first byte of the input reports from now on (00 closed, 80 open,
  // anything else for a drawer that reports nonsense).
  void SetState(unsigned char state);
  unsigned char State() const;
  // A silent drawer sends no input reports at all (an unplugged cable inside
  // the drawer, a dead controller); it still takes output reports.
  void SetSilent(bool silent);
  // Whether a program holds the drawer open and waits for an input report.
  bool Reading() const;

  // Every output report the drawer received, as lower-case hex, in order,
  // each with how it came: "interrupt 01" or "set_report 01".
  std::vector<std::string> Outputs() const;
  // Control requests the drawer stalled, as "bmRequestType:bRequest:wValue"
  // in hex (for diagnostics).
  std::vector<std::string> Stalled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace e2e
