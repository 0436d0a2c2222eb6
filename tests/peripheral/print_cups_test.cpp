// Printing through the machine's real CUPS scheduler, on raw queues of this
// test alone whose device (the tillnex-capture backend) writes every job to a
// file of its own, or fails, or hangs when told to.
//
// What "OK" means here: the job completed, so its bytes are at the device
// when the reply comes back. "ERROR" means nothing printed and nothing will.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "peripheral/job_record.h"
#include "peripheral/peripheral.h"
#include "peripheral/spooler.h"
#include "rabbitmq/connection.h"
#include "support/cups_queue.h"
#include "support/test_support.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::CaptureQueue;
using testing_support::TempDir;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A vendor id of this process, so that the queues of two test runs on the
// machine never share a name.
std::string Vendor() { return "pc" + std::to_string(::getpid()); }

// A printer of this test and its queue ("<vendor>-<product>").
class CupsPrint : public testing::Test {
 protected:
  void SetUp() override {
    // libcups writes to its socket without MSG_NOSIGNAL; the agent ignores
    // SIGPIPE, so does this test.
    std::signal(SIGPIPE, SIG_IGN);
    Use("01");
  }

  // Switches to a fresh queue with the given product id and lpadmin extras.
  void Use(const std::string& product, const std::vector<std::string>& lpadminArgs = {}) {
    queue_.reset();
    queue_ = std::make_unique<CaptureQueue>(Vendor() + "-" + product, lpadminArgs);
    ASSERT_TRUE(queue_->ok()) << queue_->error();
    printer_ = Peripheral{};
    printer_.TillnexId = 42;
    printer_.VendorId = Vendor();
    printer_.ProductId = product;
    printer_.SetDeviceLP();
    printer_.Printing.CompletionBound = 5s;
  }

  CaptureQueue& queue() { return *queue_; }

  std::unique_ptr<CaptureQueue> queue_;
  Peripheral printer_;
};

TEST_F(CupsPrint, OkMeansTheBytesAreAtThePrinterUnchanged) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string payloads[] = {
      std::string("\0\0a\0", 4),
      all + all,
      Bytes({0x1B, 0x40}) + "Kvittering\r\n\xC3\xA6\xC3\xB8\xC3\xA5" + Bytes({0x0A, 0x1B, 0x69}),
      std::string(1 << 20, '\xFF'),
  };
  std::vector<std::string> expected;
  for (const std::string& payload : payloads) {
    common::Reply reply = printer_.Print(payload);
    EXPECT_EQ(reply.text, "OK") << payload.size() << " bytes: " << (reply.error ? reply.error->text : "");
    EXPECT_FALSE(reply.error.has_value());
    expected.push_back(payload);
    // Completed means printed: no waiting for the device here.
    std::vector<std::string> jobs = queue().Jobs();
    ASSERT_EQ(jobs.size(), expected.size()) << "\"OK\" came before the job reached the printer";
    EXPECT_TRUE(jobs.back() == payload) << "payload of " << payload.size() << " bytes changed on the way";
  }
}

TEST_F(CupsPrint, QueueNameKeepsTheCaseOfTheIds) {
  Use("0A0b");
  common::Reply reply = printer_.Print("x");
  EXPECT_EQ(reply.text, "OK") << (reply.error ? reply.error->text : "");
  EXPECT_EQ(queue().Jobs(), std::vector<std::string>{"x"});
}

// A queue that would not print the job now: nothing is submitted at all.
TEST_F(CupsPrint, MissingStoppedOrRefusingQueueIsErrorWithNothingQueued) {
  struct Case {
    std::string name;
    std::function<std::string(CaptureQueue&)> make;  // "" on success
    std::string error;
  } cases[] = {
      {"stopped", [](CaptureQueue& q) { return q.Stop(); }, "is stopped"},
      {"not accepting", [](CaptureQueue& q) { return q.Reject(); }, "is not accepting jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use("02");
    ASSERT_EQ(c.make(queue()), "");
    for (auto print : {+[](const Peripheral& p) { return p.Print("receipt\n"); },
                       +[](const Peripheral& p) { return p.Spool("receipt\n"); }}) {
      common::Reply reply = print(printer_);
      EXPECT_EQ(reply.text, "ERROR");
      ASSERT_TRUE(reply.error.has_value());
      EXPECT_NE(reply.error->text.find(c.error), std::string::npos) << reply.error->text;
    }
    EXPECT_EQ(queue().AllJobs(), 0) << "a job was queued";
  }

  Peripheral missing = printer_;
  missing.ProductId = "nosuchqueue";
  common::Reply reply = missing.Print("never printed");
  EXPECT_EQ(reply.text, "ERROR");
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->text, "print queue " + Vendor() + "-nosuchqueue does not exist");
  EXPECT_EQ(missing.Spool("never printed").text, "ERROR");
}

TEST_F(CupsPrint, EmptyPayloadIsErrorWithNothingQueued) {
  EXPECT_EQ(printer_.Print("").text, "ERROR");
  EXPECT_EQ(printer_.Spool("").text, "ERROR");
  EXPECT_EQ(queue().AllJobs(), 0);
}

// The device fails the job, under each error policy a queue can have: the
// reply is "ERROR" and no job is left that could print later.
TEST_F(CupsPrint, FailingPrinterIsErrorAndTheJobIsGone) {
  for (const char* policy : {"retry-job", "stop-printer", "abort-job", "retry-current-job"}) {
    SCOPED_TRACE(policy);
    Use("03", {"-o", std::string("printer-error-policy=") + policy});
    queue().SetMode("fail");
    const auto start = Clock::now();
    common::Reply reply = printer_.Print("receipt that fails\n");
    EXPECT_EQ(reply.text, "ERROR");
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(queue().UnfinishedJobs(), 0) << "the failed job stayed in the spooler";
    queue().SetMode("");
    (void)queue().Start();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(queue().Jobs().empty()) << "the failed job printed after all";
  }
}

// The device takes the job and never finishes: the job is cancelled at the
// bound, so it cannot come out later.
TEST_F(CupsPrint, HangingPrinterIsErrorAtTheBoundAndTheJobIsCancelled) {
  queue().SetMode("hang");
  printer_.Printing.CompletionBound = 3s;
  logging::CaptureForTest log;
  const auto start = Clock::now();
  common::Reply reply = printer_.Print("receipt that hangs\n");
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.text, "ERROR");
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(queue().UnfinishedJobs(), 0) << "the hanging job stayed in the spooler";
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_NE(log.Messages()[0].find("has not finished printing after 3 s"), std::string::npos)
      << log.Messages()[0];
  queue().SetMode("");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(queue().Jobs().empty());
}

// The old promise, for a back-end that depends on its timing: "OK" as soon
// as the spooler took the job.
TEST_F(CupsPrint, AcceptedConfirmationAnswersOnceTheSpoolerTookTheJob) {
  queue().SetMode("hang");
  printer_.Printing.Confirmation = PrintConfirmation::kAccepted;
  const auto start = Clock::now();
  EXPECT_EQ(printer_.Print("receipt\n").text, "OK");
  EXPECT_EQ(printer_.Spool("line\n").text, "OK");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(queue().UnfinishedJobs(), 2);
  // The queue check still holds.
  ASSERT_EQ(queue().Stop(), "");
  EXPECT_EQ(printer_.Print("receipt\n").text, "ERROR");
  EXPECT_EQ(queue().AllJobs(), 2);
}

TEST(PrintConfirmationWord, ReadsBothWordsInAnyCaseAndRefusesOthers) {
  EXPECT_EQ(ParsePrintConfirmation(""), PrintConfirmation::kCompleted);
  EXPECT_EQ(ParsePrintConfirmation("completed"), PrintConfirmation::kCompleted);
  EXPECT_EQ(ParsePrintConfirmation("Completed"), PrintConfirmation::kCompleted);
  EXPECT_EQ(ParsePrintConfirmation("accepted"), PrintConfirmation::kAccepted);
  EXPECT_EQ(ParsePrintConfirmation("ACCEPTED"), PrintConfirmation::kAccepted);
  EXPECT_EQ(ParsePrintConfirmation("accept"), std::nullopt);
  EXPECT_EQ(ParsePrintConfirmation("accepted "), std::nullopt);
  EXPECT_EQ(ParsePrintConfirmation("yes"), std::nullopt);
}

// The state loop's print-outs never wait for the printer.
TEST_F(CupsPrint, SpooledPrintOutsDoNotWaitForTheDevice) {
  queue().SetMode("delay 0.3");
  const auto start = Clock::now();
  printer_.PrintActivationCode("X7K2Q9");
  EXPECT_LT(Clock::now() - start, 1s) << "ten jobs waited for a slow printer";
  const std::vector<std::string> expected = {
      Bytes({0x1B, 0x40}),       Bytes({0x1B, 0x64, 0x05}), Bytes({0x1D, 0x21, 0x10}),
      "Aktiveringskode",         Bytes({0x1B, 0x64, 0x01}), Bytes({0x1D, 0x21, 0x30}),
      "X7K2Q9",                  Bytes({0x1B, 0x64, 0x01}), Bytes({0x1B, 0x64, 0x08}),
      Bytes({0x0A, 0x1B, 0x69}),
  };
  EXPECT_EQ(queue().WaitForJobs(expected.size(), 30s), expected);
}

TEST_F(CupsPrint, CommandOperationsSendExactlyTheirBytes) {
  using Op = std::function<void(const Peripheral&)>;
  struct Case {
    const char* name;
    Op op;
    std::vector<std::string> jobs;
  } cases[] = {
      {"InitPrint", [](const Peripheral& p) { p.InitPrint(); }, {Bytes({0x1B, 0x40})}},
      {"Feed(0)", [](const Peripheral& p) { p.Feed(0); }, {Bytes({0x1B, 0x64, 0x00})}},
      {"Feed(5)", [](const Peripheral& p) { p.Feed(5); }, {Bytes({0x1B, 0x64, 0x05})}},
      {"Feed(9)", [](const Peripheral& p) { p.Feed(9); }, {Bytes({0x1B, 0x64, 0x09})}},
      {"Feed(10)", [](const Peripheral& p) { p.Feed(10); }, {}},
      {"Feed(100)", [](const Peripheral& p) { p.Feed(100); }, {}},
      {"Feed(-1)", [](const Peripheral& p) { p.Feed(-1); }, {}},
      {"SetFontSize(0)", [](const Peripheral& p) { p.SetFontSize(0); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(1)", [](const Peripheral& p) { p.SetFontSize(1); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"SetFontSize(2)", [](const Peripheral& p) { p.SetFontSize(2); }, {Bytes({0x1D, 0x21, 0x20})}},
      {"SetFontSize(3)", [](const Peripheral& p) { p.SetFontSize(3); }, {Bytes({0x1D, 0x21, 0x30})}},
      {"SetFontSize(7)", [](const Peripheral& p) { p.SetFontSize(7); }, {Bytes({0x1D, 0x21, 0x10})}},
      {"CutPaper", [](const Peripheral& p) { p.CutPaper(); }, {Bytes({0x0A, 0x1B, 0x69})}},
      {"Println", [](const Peripheral& p) { p.Println("abc"); }, {"abc", Bytes({0x1B, 0x64, 0x01})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = queue().Jobs().size();
    c.op(printer_);
    // A marker job behind them shows that the spooler has printed them all.
    ASSERT_EQ(printer_.Print("end").text, "OK");
    std::vector<std::string> jobs = queue().Jobs();
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<long>(before));
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.back(), "end");
    jobs.pop_back();
    EXPECT_EQ(jobs, c.jobs);
  }
}

TEST_F(CupsPrint, AFailedJobDoesNotStopTheActivationCodePrintOut) {
  // An empty code makes the seventh job fail (the spooler takes no empty
  // job); the three after it still go out.
  printer_.PrintActivationCode("");
  const std::vector<std::string> expected = {
      Bytes({0x1B, 0x40}),       Bytes({0x1B, 0x64, 0x05}), Bytes({0x1D, 0x21, 0x10}),
      "Aktiveringskode",         Bytes({0x1B, 0x64, 0x01}), Bytes({0x1D, 0x21, 0x30}),
      Bytes({0x1B, 0x64, 0x01}), Bytes({0x1B, 0x64, 0x08}), Bytes({0x0A, 0x1B, 0x69}),
  };
  EXPECT_EQ(queue().WaitForJobs(expected.size(), 30s), expected);
}

TEST_F(CupsPrint, PrintsStartedAtTheSameTimeAreAllPrinted) {
  constexpr int kThreads = 4;
  constexpr int kPrintsEach = 10;
  std::vector<std::string> replies(kThreads * kPrintsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPrintsEach; ++i) {
        const int n = t * kPrintsEach + i;
        replies[n] = printer_.Print("job " + std::to_string(n)).text;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<std::string> expected;
  for (int n = 0; n < kThreads * kPrintsEach; ++n) {
    EXPECT_EQ(replies[n], "OK") << "job " << n;
    expected.insert("job " + std::to_string(n));
  }
  std::vector<std::string> jobs = queue().Jobs();
  EXPECT_EQ(std::multiset<std::string>(jobs.begin(), jobs.end()), expected);
}

TEST_F(CupsPrint, APeripheralThatCannotPrintSubmitsNothing) {
  Peripheral drawer = printer_;
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  for (common::Reply reply : {drawer.Print("job"), drawer.Spool("job")}) {
    EXPECT_EQ(reply.text, "");
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->text, "unable to print to this peripheral");
  }
  drawer.PrintActivationCode("ABC");
  EXPECT_EQ(queue().AllJobs(), 0);
}

TEST_F(CupsPrint, ActionRoutesByKindWithExactWords) {
  Peripheral drawer = printer_;
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  drawer.VendorId = "zzzz";  // the drawer branch would fail loudly if it ran
  Peripheral unclassified = printer_;
  unclassified.CanPrint = false;

  struct Case {
    const Peripheral* p;
    std::string request;
    std::string reply;
    bool printed;
  } cases[] = {
      {&printer_, "open", "OK", true},
      {&printer_, "status", "OK", true},
      {&printer_, std::string("a\0b", 3), "OK", true},
      {&drawer, "Open", "", false},
      {&drawer, "open ", "", false},
      {&drawer, "open\n", "", false},
      {&drawer, "status\r\n", "", false},
      {&drawer, "print this line", "", false},
      {&drawer, "", "", false},
      {&unclassified, "open", "", false},
      {&unclassified, "status", "", false},
      {&unclassified, "text", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.request + '"');
    const std::size_t before = queue().Jobs().size();
    logging::CaptureForTest log;
    common::Reply reply = c.p->Action(c.request);
    EXPECT_EQ(reply.text, c.reply);
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{});
    std::vector<std::string> jobs = queue().Jobs();
    EXPECT_EQ(jobs.size(), before + (c.printed ? 1 : 0));
    if (c.printed && !jobs.empty()) {
      EXPECT_EQ(jobs.back(), c.request);
    }
  }
}

TEST_F(CupsPrint, RequestTooLargeToReadIsRefusedWithoutPrinting) {
  rabbitmq::Request big;
  big.TooLarge = true;
  big.BodySize = 100u << 20;
  big.MessageId = "m-1";
  common::Reply reply = printer_.Action(big);
  EXPECT_EQ(reply.text, "ERROR");
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_NE(reply.error->text.find("104857600 bytes"), std::string::npos) << reply.error->text;
  Peripheral drawer = printer_;
  drawer.CanPrint = false;
  drawer.IsCashDrawer = true;
  EXPECT_EQ(drawer.Action(big).text, "");
  EXPECT_EQ(queue().AllJobs(), 0);
}

// --- exactly once --------------------------------------------------------

class CupsExactlyOnce : public CupsPrint {
 protected:
  void SetUp() override {
    CupsPrint::SetUp();
    printer_.Printing.Jobs = JobRecord::Open(dir_ / "print_jobs.log");
  }
  static rabbitmq::Request Req(std::string_view body, std::string_view messageId, std::string_view correlationId,
                               bool redelivered, std::string_view replyTo = "amq.gen-requester") {
    rabbitmq::Request r;
    r.Body = body;
    r.MessageId = messageId;
    r.CorrelationId = correlationId;
    r.ReplyTo = replyTo;
    r.Redelivered = redelivered;
    return r;
  }
  TempDir dir_;
};

TEST_F(CupsExactlyOnce, ARequestDeliveredAgainIsAnsweredFromItsJob) {
  struct Step {
    rabbitmq::Request request;
    std::string reply;
    std::size_t jobsAfter;
  } steps[] = {
      {Req("receipt A\n", "m-1", "c-1", false), "OK", 1},
      // The broker delivers it again: answered from the job, not printed.
      {Req("receipt A\n", "m-1", "c-1", true), "OK", 1},
      // The requester sends it again under the same message id.
      {Req("receipt A\n", "m-1", "c-2", false), "OK", 1},
      // Same bytes, a new message id: a new receipt.
      {Req("receipt A\n", "m-2", "c-3", false), "OK", 2},
      // The same message id with other bytes is another request.
      {Req("receipt B\n", "m-1", "c-1", false), "OK", 3},
      // No message id: the correlation id and reply queue name the request
      // when the broker says it delivered it before...
      {Req("receipt C\n", "", "c-9", false), "OK", 4},
      {Req("receipt C\n", "", "c-9", true), "OK", 4},
      {Req("receipt C\n", "", "c-9", true, "amq.gen-other"), "OK", 5},
      // ...but a requester that sends the same again prints again.
      {Req("receipt C\n", "", "c-9", false), "OK", 6},
      // Neither id: every delivery prints.
      {Req("receipt D\n", "", "", false), "OK", 7},
      {Req("receipt D\n", "", "", true), "OK", 8},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    EXPECT_EQ(printer_.Action(s.request).text, s.reply);
    EXPECT_EQ(queue().Jobs().size(), s.jobsAfter);
  }
}

TEST_F(CupsExactlyOnce, AFailedJobIsReportedAgainNotRetried) {
  queue().SetMode("fail");
  const rabbitmq::Request first = Req("receipt\n", "m-fail", "", false);
  EXPECT_EQ(printer_.Action(first).text, "ERROR");
  queue().SetMode("");
  EXPECT_EQ(printer_.Action(Req("receipt\n", "m-fail", "", true)).text, "ERROR");
  EXPECT_EQ(queue().AllJobs(), 1);
  EXPECT_TRUE(queue().Jobs().empty());
}

// The agent was killed after the record said "about to submit" and before it
// learnt the job's id: the spooler knows the job by its name when the
// submission reached it, and does not when it did not. The job that reached
// it has finished printing meanwhile (the spooler no longer lists a finished
// job's name; it has to be asked job by job).
TEST_F(CupsExactlyOnce, ASubmissionCutShortIsFoundByItsJobName) {
  const std::string queueName = queue().name();
  const rabbitmq::Request reached = Req("receipt reached\n", "m-reached", "", true);
  const rabbitmq::Request lost = Req("receipt lost\n", "m-lost", "", true);
  auto keyReached = RequestKey(printer_.GetQueue(), reached);
  auto keyLost = RequestKey(printer_.GetQueue(), lost);
  ASSERT_TRUE(keyReached && keyLost);
  {
    auto record = JobRecord::Open(dir_ / "print_jobs.log");
    ASSERT_TRUE(record->Submitting(keyReached->key, "tillnex-00000000000000aa"));
    ASSERT_TRUE(spooler::Submit(queueName, "receipt reached\n", "tillnex-00000000000000aa", 60s).has_value());
    ASSERT_TRUE(record->Submitting(keyLost->key, "tillnex-00000000000000bb"));
  }
  ASSERT_EQ(queue().WaitForJobs(1, 20s).size(), 1u);
  ASSERT_TRUE(queue().WaitUntilIdle(20s));
  printer_.Printing.Jobs = JobRecord::Open(dir_ / "print_jobs.log");
  EXPECT_EQ(printer_.Action(reached).text, "OK");
  EXPECT_EQ(printer_.Action(lost).text, "OK");
  std::vector<std::string> jobs = queue().Jobs();
  EXPECT_EQ(std::multiset<std::string>(jobs.begin(), jobs.end()),
            (std::multiset<std::string>{"receipt reached\n", "receipt lost\n"}));
}

TEST(PrintRequestKey, NamesARequestByItsIdsBodyAndQueue) {
  auto req = [](std::string_view body, std::string_view mid, std::string_view cid, std::string_view replyTo,
                bool redelivered) {
    rabbitmq::Request r;
    r.Body = body;
    r.MessageId = mid;
    r.CorrelationId = cid;
    r.ReplyTo = replyTo;
    r.Redelivered = redelivered;
    return r;
  };
  EXPECT_EQ(RequestKey("q", req("x", "", "", "r", true)), std::nullopt);
  auto m = RequestKey("q", req("x", "m", "c", "r", false));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->lookUp);
  EXPECT_EQ(m->key.size(), 32u);
  EXPECT_EQ(m->key, RequestKey("q", req("x", "m", "other", "elsewhere", true))->key);
  EXPECT_NE(m->key, RequestKey("q", req("y", "m", "c", "r", false))->key);
  EXPECT_NE(m->key, RequestKey("q2", req("x", "m", "c", "r", false))->key);
  EXPECT_NE(m->key, RequestKey("q", req("x", "m2", "c", "r", false))->key);
  auto c = RequestKey("q", req("x", "", "c", "r", false));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->lookUp);
  EXPECT_TRUE(RequestKey("q", req("x", "", "c", "r", true))->lookUp);
  EXPECT_EQ(c->key, RequestKey("q", req("x", "", "c", "r", true))->key);
  EXPECT_NE(c->key, RequestKey("q", req("x", "", "c", "r2", true))->key);
  EXPECT_NE(c->key, RequestKey("q", req("x", "", "c2", "r", true))->key);
  // Parts cannot run into each other: "ab"+"c" is not "a"+"bc".
  EXPECT_NE(RequestKey("q", req("c", "ab", "", "", false))->key, RequestKey("q", req("bc", "a", "", "", false))->key);
}

}  // namespace
}  // namespace peripheral
