// Runs one peripheral operation and prints what came of it, for the tests
// that need an emulated USB bus: umockdev works through LD_PRELOAD, so the
// operation runs in this program under umockdev-run, and the test reads the
// lines below.
//
//   hid_probe <operation> <vendor id> <product id> [request]
//   operation: info | set-hid | is-hid | is-connected | action
//
// Output, one item a line: "reply: ", "error: " (absent without error),
// "log: " for each logged message, "result: " for boolean answers, and for
// info/set-hid the record's fields as "name=value".
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "peripheral/peripheral.h"

namespace {

void printInfo(const peripheral::HidDeviceInfo& d) {
  fmt::print("path={}\nvendor={:04x}\nproduct={:04x}\nrelease={:04x}\nserial={}\n"
             "manufacturer={}\nproductString={}\nusagePage={}\nusage={}\ninterface={}\n",
             d.Path, d.VendorId, d.ProductId, d.ReleaseNumber, d.SerialNumber, d.Manufacturer,
             d.Product, d.UsagePage, d.Usage, d.InterfaceNumber);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s operation vendor product [request]\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  peripheral::Peripheral p;
  p.TillnexId = 42;
  p.VendorId = argv[2];
  p.ProductId = argv[3];
  p.Name = "from discovery";

  logging::CaptureForTest capture;
  if (op == "info") {
    auto info = p.HIDInfo();
    if (info) printInfo(*info);
    else fmt::print("error: {}\n", info.error().text);
  } else if (op == "set-hid") {
    auto found = p.SetDeviceHID();
    fmt::print("result: {}\n", found.has_value());
    if (!found) fmt::print("error: {}\n", found.error().text);
    fmt::print("name={}\ntype={}\ncanPrint={}\nisCashDrawer={}\n", p.Name, p.TypeIndicator,
               p.CanPrint, p.IsCashDrawer);
    printInfo(p.Device);
  } else if (op == "is-hid") {
    fmt::print("result: {}\n", p.IsHID());
  } else if (op == "is-connected") {
    fmt::print("result: {}\n", p.IsConnected());
  } else if (op == "action") {
    if (argc < 5) return 2;
    p.IsCashDrawer = true;
    auto reply = p.Action(argv[4]);
    fmt::print("reply: {}\n", reply.text);
    if (reply.error) fmt::print("error: {}\n", reply.error->text);
  } else {
    std::fprintf(stderr, "unknown operation %s\n", op.c_str());
    return 2;
  }
  for (const std::string& line : capture.Messages()) fmt::print("log: {}\n", line);
  return 0;
}
