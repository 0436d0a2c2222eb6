// The receipt printer: every piece of output is one job on the raw CUPS queue
// named after the printer's USB ids, handed over through libcups.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "peripheral/job_record.h"
#include "peripheral/peripheral.h"
#include "peripheral/spooler.h"
#include "rabbitmq/connection.h"  // rabbitmq::Request

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asked of the spooler with every job: it cancels a job that has not
// finished printing this long after it started, also when nobody waits for
// it (the state loop's print-outs, the "accepted" confirmation, an agent
// killed while it waited).
constexpr std::chrono::seconds kSpoolerCancelAfter = 120s;

common::Reply ok() { return common::Reply{"OK", std::nullopt, {}}; }
common::Reply failed(std::string text) { return common::Reply{"ERROR", common::Error{std::move(text)}, {}}; }

std::string queueOf(const Peripheral& p) { return fmt::format("{}-{}", p.VendorId, p.ProductId); }

// A fresh job name: "tillnex-" and 16 random hex digits.
std::string newTitle() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("tillnex-{:016x}", rng());
}

const char* stateWord(spooler::JobState s) {
  switch (s) {
    case spooler::JobState::kPending: return "pending";
    case spooler::JobState::kHeld: return "held";
    case spooler::JobState::kProcessing: return "printing";
    case spooler::JobState::kStopped: return "stopped";
    case spooler::JobState::kCanceled: return "cancelled";
    case spooler::JobState::kAborted: return "aborted";
    case spooler::JobState::kCompleted: return "completed";
  }
  return "in an unknown state";
}

// What became of a job: the reply, and whether that is final (printed, or
// certain never to print).
struct Outcome {
  common::Reply reply;
  bool final = true;
};

// The job will not print now: cancel it, so that it does not come out later
// by surprise, and say why. Final only when the cancel went through.
Outcome giveUp(const std::string& queue, int jobId, std::string why) {
  std::string text = fmt::format("print job {} on {} {}", jobId, queue, why);
  auto cancelled = spooler::CancelJob(jobId);
  if (!cancelled) {
    text += fmt::format("; it could not be cancelled: {}", cancelled.error().text);
  } else {
    text += "; cancelled";
  }
  logging::Print(text);
  return Outcome{failed(std::move(text)), cancelled.has_value()};
}

// Waits until the job has completed ("OK") or cannot complete ("ERROR").
Outcome awaitJob(const std::string& queue, int jobId, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  auto pause = 2ms;
  for (;;) {
    auto job = spooler::GetJob(jobId);
    if (!job) return giveUp(queue, jobId, fmt::format("cannot be followed: {}", job.error().text));
    const std::string said = job->message.empty() ? "" : fmt::format(" ({})", logging::Excerpt(job->message));
    switch (job->state) {
      case spooler::JobState::kCompleted:
        return Outcome{ok()};
      case spooler::JobState::kCanceled:
      case spooler::JobState::kAborted: {
        std::string text = fmt::format("print job {} on {} was {}{}", jobId, queue, stateWord(job->state), said);
        logging::Print(text);
        return Outcome{failed(std::move(text))};
      }
      case spooler::JobState::kStopped:
      case spooler::JobState::kHeld:
        return giveUp(queue, jobId, fmt::format("is {}{}", stateWord(job->state), said));
      case spooler::JobState::kPending:
        // Back in the queue after an attempt: the printer failed it and the
        // spooler means to try again later.
        if (job->tried) return giveUp(queue, jobId, fmt::format("failed to print{}", said));
        // Waiting behind a queue that has been stopped since the check.
        if (auto ready = spooler::CheckQueue(queue); !ready) {
          return giveUp(queue, jobId, fmt::format("cannot print: {}", ready.error().text));
        }
        break;
      case spooler::JobState::kProcessing:
        break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return giveUp(queue, jobId,
                    fmt::format("has not finished printing after {} s{}",
                                std::chrono::duration_cast<std::chrono::seconds>(bound).count(), said));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, 25ms);
  }
}

// The queue check and the submission; the job id.
common::Result<int> submit(const std::string& queue, std::string_view payload, const std::string& title) {
  // The spooler takes no empty job; say so without asking it.
  if (payload.empty()) return common::Fail("nothing to print: an empty job");
  if (auto ready = spooler::CheckQueue(queue); !ready) return std::unexpected(ready.error());
  return spooler::Submit(queue, payload, title, kSpoolerCancelAfter);
}

// The reply for a submitted job under the printer's confirmation; records
// the outcome under the key once it is final.
common::Reply settle(const Peripheral& p, const std::string& queue, int jobId, JobRecord* record,
                     const std::string& key, const std::string& title) {
  if (p.Printing.Confirmation == PrintConfirmation::kAccepted) return ok();
  Outcome outcome = awaitJob(queue, jobId, p.Printing.CompletionBound);
  if (record != nullptr && outcome.final) record->Finished(key, title, jobId, outcome.reply.text == "OK");
  return std::move(outcome.reply);
}

// One print request, exactly once under its key when it has one.
common::Reply printRequest(const Peripheral& p, std::string_view payload, const std::optional<PrintKey>& key) {
  if (!p.CanPrint) return common::Reply{"", common::Error{"unable to print to this peripheral"}, {}};
  const std::string queue = queueOf(p);
  JobRecord* record = key ? p.Printing.Jobs.get() : nullptr;

  std::optional<JobRecord::Hold> hold;
  if (record != nullptr) hold.emplace(*record, key->key);
  std::string title = newTitle();
  if (record != nullptr && key->lookUp) {
    if (auto earlier = record->Find(key->key)) {
      if (earlier->printed) {
        return *earlier->printed ? ok() : failed(fmt::format("print job {} on {} did not print", earlier->jobId, queue));
      }
      int jobId = earlier->jobId;
      if (jobId == 0) {
        // Stopped between the record and the spooler's answer: the job
        // exists exactly when the spooler knows its name.
        auto found = spooler::FindJobByTitle(queue, earlier->title, earlier->after);
        if (!found) return failed(fmt::format("cannot tell whether it was printed: {}", found.error().text));
        if (*found) {
          jobId = **found;
          record->Submitted(key->key, earlier->title, jobId);
        }
      }
      if (jobId > 0) return settle(p, queue, jobId, record, key->key, earlier->title);
      title = earlier->title;  // never reached the spooler: print it now
    }
  }

  if (payload.empty()) return failed("nothing to print: an empty job");
  if (auto ready = spooler::CheckQueue(queue); !ready) return failed(ready.error().text);
  if (record != nullptr) (void)record->Submitting(key->key, title);
  auto jobId = spooler::Submit(queue, payload, title, kSpoolerCancelAfter);
  if (!jobId) return failed(jobId.error().text);
  if (record != nullptr) record->Submitted(key->key, title, *jobId);
  return settle(p, queue, *jobId, record, record != nullptr ? key->key : std::string(), title);
}

// Two hexadecimal digits to a byte; nullopt for anything else.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

void printCommand(const Peripheral& p, std::string_view hex) {
  if (auto bytes = decodeHex(hex)) (void)p.Spool(*bytes);
}

// SHA-256 of the parts, each preceded by its length, as 32 hex digits (the
// first 128 bits).
std::string digest(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view part : parts) {
    const std::string size = fmt::format("{}:", part.size());
    EVP_DigestUpdate(ctx, size.data(), size.size());
    EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

std::optional<PrintConfirmation> ParsePrintConfirmation(std::string_view text) {
  std::string word(text);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word.empty() || word == "completed") return PrintConfirmation::kCompleted;
  if (word == "accepted") return PrintConfirmation::kAccepted;
  return std::nullopt;
}

std::optional<PrintKey> RequestKey(const std::string& queue, const rabbitmq::Request& request) {
  if (!request.MessageId.empty()) {
    return PrintKey{digest({"message-id", queue, request.MessageId, request.Body}), true};
  }
  if (!request.CorrelationId.empty()) {
    return PrintKey{digest({"correlation-id", queue, request.ReplyTo, request.CorrelationId, request.Body}),
                    request.Redelivered};
  }
  return std::nullopt;
}

common::Reply Peripheral::Print(std::string_view payload) const { return printRequest(*this, payload, std::nullopt); }

common::Reply Peripheral::Print(std::string_view payload, const std::optional<PrintKey>& key) const {
  return printRequest(*this, payload, key);
}

common::Reply Peripheral::Spool(std::string_view payload) const {
  if (!CanPrint) return common::Reply{"", common::Error{"unable to print to this peripheral"}, {}};
  auto jobId = submit(queueOf(*this), payload, newTitle());
  if (!jobId) return failed(jobId.error().text);
  return ok();
}

void Peripheral::InitPrint() const { printCommand(*this, "1B40"); }

void Peripheral::Feed(int lines) const {
  // ESC d takes one byte; a count outside 0-9 would not make a valid
  // command, so nothing is sent.
  if (lines < 0 || lines > 9) return;
  printCommand(*this, fmt::format("1B640{}", lines));
}

void Peripheral::SetFontSize(int size) const {
  const char* n = size == 2 ? "20" : size == 3 ? "30" : "10";
  printCommand(*this, fmt::format("1D21{}", n));
}

void Peripheral::CutPaper() const { printCommand(*this, "0A1B69"); }

void Peripheral::Println(std::string_view payload) const {
  (void)Spool(payload);
  Feed(1);
}

void Peripheral::PrintActivationCode(std::string_view code) const {
  InitPrint();
  Feed(5);
  SetFontSize(1);
  Println("Aktiveringskode");
  SetFontSize(3);
  Println(code);
  Feed(8);
  CutPaper();
}

}  // namespace peripheral
