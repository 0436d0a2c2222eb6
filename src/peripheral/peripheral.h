// One USB peripheral of the box: a receipt printer reached through the print
// spooler, or a cash drawer reached over USB HID.
//
// Discovery (the USB scan and the hot-plug handler) creates a record,
// classifies it once with SetDeviceLP or SetDeviceHID, registers it and hands
// its Action to the queue responder. From then on the serving task owns the
// record and nothing changes it; other tasks work on copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apispec/records.h"
#include "common/error.h"
#include "tillnex/config.h"

namespace apispec {
class Client;
}
namespace rabbitmq {
class Connection;
struct Request;
}

namespace peripheral {

class JobRecord;

// Kind words (TypeIndicator).
inline constexpr const char* kReceiptPrinter = "receipt_printer";
inline constexpr const char* kCashDrawer = "cash_drawer";
inline constexpr const char* kBarcodePrinter = "barcode_printer";
inline constexpr const char* kRegularPrinter = "regular_printer";

// A copy of one entry of hidapi's enumeration, texts converted to UTF-8.
// Texts the device does not provide are empty.
struct HidDeviceInfo {
  std::string Path;  // hidapi's own path, only ever handed back to hidapi
  std::uint16_t VendorId = 0;
  std::uint16_t ProductId = 0;
  std::uint16_t ReleaseNumber = 0;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string Product;
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  int InterfaceNumber = 0;

  bool operator==(const HidDeviceInfo&) const = default;
};

// What "OK" promises for a request on a printer's queue.
enum class PrintConfirmation {
  kCompleted,  // the spooler reports the job completed (the default)
  kAccepted,   // the spooler took the job; it may still fail to print
};

// Reads the setting's word: "completed" or "accepted", in any case; empty
// means the default. Anything else is nullopt.
std::optional<PrintConfirmation> ParsePrintConfirmation(std::string_view text);

// How long a print request waits for its job to complete before the job is
// cancelled and the request answered "ERROR". A receipt prints in a second
// or two; a job that has not finished after this is stuck (out of paper,
// cover open, printer off) and would otherwise come out by surprise later,
// when the sale it belongs to is long over.
inline constexpr std::chrono::milliseconds kPrintCompletionBound{30'000};

// How a printer's requests are printed; the agent sets it before the record
// goes into service.
struct PrintSettings {
  PrintConfirmation Confirmation = PrintConfirmation::kCompleted;
  std::chrono::milliseconds CompletionBound = kPrintCompletionBound;
  // What was submitted for which request, so that a request delivered again
  // does not print twice (see job_record.h). None: every delivery prints.
  std::shared_ptr<JobRecord> Jobs;
};

// Which requests on a printer's queue print exactly once, and under what key
// (a digest: the queue, the ids below and the body):
//  - a request with a message id: every delivery of that message id with the
//    same body is the same request (so a requester's own retry with the same
//    message id does not print twice either);
//  - a request without a message id but with a correlation id: a delivery
//    that the broker marks as delivered before is the same request as the
//    earlier delivery with that reply-to, correlation id and body;
//  - a request with neither prints at every delivery.
struct PrintKey {
  std::string key;    // 32 hex digits
  bool lookUp = false;  // whether an earlier job under this key answers this delivery
};
std::optional<PrintKey> RequestKey(const std::string& queue, const rabbitmq::Request& request);

struct Peripheral {
  HidDeviceInfo Device;               // set by SetDeviceHID; informational
  common::TillnexId TillnexId = 0;    // the box's id, from the configuration
  std::string VendorId;               // hex digits as discovery delivered them
  std::string ProductId;
  std::string TypeIndicator;          // kind word
  std::string Name;
  std::string Destination;            // never set or read
  std::string DevName;                // kernel device name from a hot-plug event
  bool CanPrint = false;
  bool IsCashDrawer = false;
  PrintSettings Printing;             // used only when CanPrint

  // --- Kind and identity ---
  void SetDeviceLP();
  // Finds the HID interface and makes the record a cash drawer; "device not
  // found" (or the id parse error) leaves the record unchanged.
  common::Status SetDeviceHID();
  common::Result<HidDeviceInfo> HIDInfo() const;
  bool IsHID() const;
  // `lsusb -d vid:pid` ran, exited 0 and printed something.
  bool IsConnected() const;
  std::string GetVidPid() const;  // "%s:%s"
  std::string GetQueue() const;   // "%d-%s-%s"
  bool IsRegistered(const tillnex::Config& snapshot) const;
  // Rewrites "tillnex.conf" with this peripheral's entry appended; the caller
  // holds the agent's lock across the snapshot, this call and the reload.
  common::Status AddPeripheralToConfig(const tillnex::Config& snapshot) const;

  // --- Receipt printer: one spooler job per call ---
  // The print queue is the CUPS queue "<VendorId>-<ProductId>", which must
  // pass job bytes to the printer unchanged (a raw queue).
  //
  // Print: the payload as one job. "ERROR" without submitting anything when
  // the queue is missing, stopped or not accepting jobs, or the payload is
  // empty; otherwise the job is submitted and, under the default
  // confirmation, "OK" once the spooler reports it completed, "ERROR" when it
  // was stopped, aborted or cancelled, failed an attempt, or has not
  // completed within Printing.CompletionBound (it is then cancelled, so it
  // never prints later). Under PrintConfirmation::kAccepted, "OK" once the
  // spooler took the job. Empty reply with an error when !CanPrint.
  common::Reply Print(std::string_view payload) const;
  // The same under a request's key (RequestKey): when the key says so and a
  // job was submitted under it before, no new job is made and the reply is
  // that job's outcome; a new job is recorded under the key before it goes to
  // the spooler (Printing.Jobs; without a record this is Print).
  common::Reply Print(std::string_view payload, const std::optional<PrintKey>& key) const;
  // Spool: the same queue check and submission, never waiting: "OK" once the
  // spooler took the job. The state loop's own print-outs go this way, so a
  // printer can never hold the loop up.
  common::Reply Spool(std::string_view payload) const;
  // The command operations, Println and PrintActivationCode spool their jobs.
  void InitPrint() const;
  void Feed(int lines) const;
  void SetFontSize(int size) const;
  void CutPaper() const;
  void Println(std::string_view payload) const;
  void PrintActivationCode(std::string_view code) const;

  // --- Cash drawer over HID: the device is opened and closed per request ---
  common::Reply CashDrawerOpen(std::string_view request) const;
  common::Reply CashDrawerStatus(std::string_view request) const;

  // --- Queue ---
  // The handler of this peripheral's queue. A drawer answers "open" and
  // "status" (exact words) and an empty reply to anything else; a printer
  // prints the body as Print does, once per request (see RequestKey): a
  // request delivered again after its job was submitted is answered from
  // that job. A request too large to have been read is answered "ERROR" by a
  // printer and with an empty reply by a drawer, without acting on it.
  common::Reply Action(const rabbitmq::Request& request) const;
  // The same for a bare body (no request properties: no exactly-once).
  common::Reply Action(std::string_view request) const;
  bool IsConnectedToMessageQueue(rabbitmq::Connection& conn) const;

  // --- Back-end ---
  // Registers the peripheral with the back-end (bearer token from snapshot).
  common::Result<apispec::TillnexPeripheralResponse> RegisterDevice(
      const tillnex::Config& snapshot) const;
};


// The one process-wide lock that serialises HID enumeration and opening.
std::mutex& HidLock();

// Parses a USB id: one or more hex digits of either case, no sign, prefix or
// separator, value at most FFFF.
common::Result<std::uint16_t> ParseUsbId(std::string_view text);

}  // namespace peripheral
