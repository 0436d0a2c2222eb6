// The peripheral record: id parsing, names derived from the ids, kinds and
// the registered-peripheral bookkeeping in "tillnex.conf".
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "peripheral/peripheral.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

Peripheral Record(std::string vendor, std::string product, common::TillnexId id = 42) {
  Peripheral p;
  p.TillnexId = id;
  p.VendorId = std::move(vendor);
  p.ProductId = std::move(product);
  return p;
}

TEST(ParseUsbId, AcceptsHexDigitsOfEitherCaseUpToFFFF) {
  struct Case {
    const char* text;
    std::uint16_t value;
  } cases[] = {
      {"0dd4", 0x0dd4}, {"0DD4", 0x0dd4}, {"0200", 0x0200}, {"0", 0},       {"f", 0xf},
      {"ffff", 0xffff}, {"FfFf", 0xffff}, {"00dd4", 0xdd4}, {"0000000001", 1}, {"0000", 0},
  };
  for (const Case& c : cases) {
    auto v = ParseUsbId(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(ParseUsbId, RefusesEverythingElse) {
  for (const char* text : {"", "1FFFF", "10000", "0x12", "+12", "-1", " 12", "12 ", "12:34",
                           "g", "12\n", "ffffffffffffffffffff"}) {
    auto v = ParseUsbId(text);
    EXPECT_FALSE(v.has_value()) << '"' << text << "\" parsed as " << (v ? *v : 0);
    if (!v) {
      EXPECT_FALSE(v.error().text.empty());
    }
  }
}

TEST(PeripheralNames, KeepTheIdsAsStored) {
  struct Case {
    Peripheral p;
    const char* vidPid;
    const char* queue;
  } cases[] = {
      {Record("0dd4", "0200"), "0dd4:0200", "42-0dd4-0200"},
      {Record("0DD4", "0200"), "0DD4:0200", "42-0DD4-0200"},
      {Record("0416", "5011", -7), "0416:5011", "-7-0416-5011"},
      {Record("0416", "5011", 9007199254740993LL), "0416:5011", "9007199254740993-0416-5011"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.GetVidPid(), c.vidPid);
    EXPECT_EQ(c.p.GetQueue(), c.queue);
  }
}

TEST(PeripheralKinds, SetDeviceLPMakesAPrinterOutOfAnyRecord) {
  Peripheral p = Record("0dd4", "0200");
  p.TypeIndicator = kCashDrawer;
  p.IsCashDrawer = true;
  p.Name = "Receipt";
  p.SetDeviceLP();
  EXPECT_EQ(p.TypeIndicator, "receipt_printer");
  EXPECT_TRUE(p.CanPrint);
  EXPECT_FALSE(p.IsCashDrawer);
  EXPECT_EQ(p.Name, "Receipt");
}

TEST(PeripheralKinds, UnparsableIdsFailTheHidLookupAndChangeNothing) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* badId;  // the id whose parse error comes back
  } cases[] = {
      {"1FFFF", "0200", "1FFFF"}, {"0x0dd4", "0200", "0x0dd4"}, {"", "0200", ""},
      {"0416", "5011 ", "5011 "}, {"zz", "yy", "zz"},
  };
  for (const Case& c : cases) {
    Peripheral p = Record(c.vendor, c.product);
    p.Name = "from discovery";
    const Peripheral before = p;
    const std::string parseError = ParseUsbId(c.badId).error().text;

    auto info = p.HIDInfo();
    ASSERT_FALSE(info.has_value()) << c.vendor << ":" << c.product;
    EXPECT_EQ(info.error().text, parseError);

    auto found = p.SetDeviceHID();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text, parseError);
    EXPECT_FALSE(p.IsHID());

    EXPECT_EQ(p.Name, before.Name);
    EXPECT_EQ(p.TypeIndicator, before.TypeIndicator);
    EXPECT_EQ(p.IsCashDrawer, before.IsCashDrawer);
    EXPECT_EQ(p.Device, before.Device);
  }
}

TEST(PeripheralRegistration, IsRegisteredMatchesWholeEntriesByteForByte) {
  tillnex::Config config;
  Peripheral p = Record("0dd4", "0200");
  EXPECT_FALSE(p.IsRegistered(config)) << "empty list";

  struct Case {
    std::vector<std::string> list;
    bool registered;
  } cases[] = {
      {{"0dd40200"}, true},
      {{"04165011", "0dd40200"}, true},
      {{"0DD40200"}, false},
      {{" 0dd40200"}, false},
      {{"0dd40200 "}, false},
      {{"0dd4:0200"}, false},
      {{"0dd402000"}, false},
      {{"0dd4"}, false},
  };
  for (const Case& c : cases) {
    config.Peripherals = c.list;
    EXPECT_EQ(p.IsRegistered(config), c.registered) << testing::PrintToString(c.list);
  }
}

TEST(PeripheralRegistration, AddPeripheralToConfigAppendsTheEntryAndKeepsTheRest) {
  TempDir dir;
  testing_support::ScopedChdir cd(dir.path());
  testing_support::WriteFile(dir / "tillnex.conf", "TILLNEX_CONNECTION_STRING=\n");

  tillnex::Config snapshot;
  snapshot.ConnectionString = "amqps://u:p@broker/vh";
  snapshot.TillnexId = 42;
  snapshot.Identifier = "ident-1";
  snapshot.ActivationCode = "ABC123";
  snapshot.Peripherals = {"a", "b"};
  snapshot.Token = "tok";
  const tillnex::Config before = snapshot;

  ASSERT_TRUE(Record("0dd4", "0200").AddPeripheralToConfig(snapshot).has_value());
  const std::string file = ReadFile(dir / "tillnex.conf");
  EXPECT_NE(file.find("TILLNEX_PERIPHERALS=a,b,0dd40200\n"), std::string::npos) << file;
  EXPECT_NE(file.find("TILLNEX_TILLNEX_ID=42\n"), std::string::npos) << file;
  EXPECT_NE(file.find("TILLNEX_IDENTIFIER=ident-1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("TILLNEX_ACTIVATION_CODE=ABC123\n"), std::string::npos) << file;
  EXPECT_NE(file.find("TILLNEX_CONNECTION_STRING=amqps://u:p@broker/vh\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("TILLNEX_TOKEN=tok\n"), std::string::npos) << file;
  EXPECT_EQ(snapshot, before) << "the in-memory configuration is not changed";
}

TEST(PeripheralRegistration, AddPeripheralToConfigReportsAMissingFile) {
  TempDir dir;
  testing_support::ScopedChdir cd(dir.path());
  tillnex::Config snapshot;
  EXPECT_FALSE(Record("0dd4", "0200").AddPeripheralToConfig(snapshot).has_value());
}

TEST(PeripheralPresence, IsConnectedIsFalseWhenLsusbCannotRun) {
  TempDir empty;
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  bool connected = Record("0dd4", "0200").IsConnected();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace peripheral
