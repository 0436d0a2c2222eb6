// tillnex-ctl as a technician runs it: the real binary, the real broker, a
// temporary working directory with "tillnex.conf", and a stand-in lsusb.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "amqp_request.h"
#include "rabbitmq/connection.h"
#include "run_program.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AmqpUrl;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

using CtlRun = tools_test::ProgramRun;

CtlRun RunCtl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{(testing_support::BinaryDir() / "tools/ctl/tillnex-ctl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tools_test::RunProgram(argv, env);
}

std::string Conf(const std::string& id, const std::string& identifier, const std::string& code,
                 const std::string& url, const std::string& peripherals, const std::string& token) {
  return "TILLNEX_IDENTIFIER=" + identifier + "\nTILLNEX_ACTIVATION_CODE=" + code +
         "\nTILLNEX_TILLNEX_ID=" + id + "\nTILLNEX_CONNECTION_STRING=" + url +
         "\nTILLNEX_PERIPHERALS=" + peripherals + "\nTILLNEX_TOKEN=" + token + "\n";
}

// A stand-in for the agent on one queue: answers every request with the text
// that `answer` gives (or not at all when it gives nullopt) and keeps what it
// received.
class Responder {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& body)>;

  Responder(const std::string& queue, Answer answer) : answer_(std::move(answer)) {
    auto conn = rabbitmq::Dial(AmqpUrl());
    EXPECT_TRUE(conn.has_value()) << conn.error().text;
    if (!conn) return;
    conn_ = *conn;
    auto ch = conn_->Channel();
    EXPECT_TRUE(ch.has_value());
    if (!ch) return;
    channel_ = *ch;
    EXPECT_TRUE(channel_->QueueDeclare(queue, false, true, false, false, {}).has_value());
    auto stream = channel_->Consume(queue, "responder-" + queue, true, true, false, false, {});
    EXPECT_TRUE(stream.has_value());
    if (!stream) return;
    thread_ = std::thread([this, s = *stream] { serve(s); });
    testing_support::AmqpRequester probe;
    EXPECT_TRUE(testing_support::WaitFor(
        [&] {
          auto info = probe.Inspect(queue);
          return info && info->consumers > 0;
        },
        10s));
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (channel_) (void)channel_->Close();
    if (conn_) (void)conn_->Close();
  }

  std::vector<rabbitmq::Delivery> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve(std::shared_ptr<rabbitmq::DeliveryStream> stream) {
    while (!stop_) {
      auto d = stream->ReceiveFor(50ms);
      if (!d) continue;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*d);
      }
      if (auto text = answer_(d->Body)) {
        (void)channel_->Publish("", d->ReplyTo, false, false,
                                {.ContentType = "text/plain", .CorrelationId = d->CorrelationId,
                                 .Body = *text});
      }
    }
  }

  Answer answer_;
  std::shared_ptr<rabbitmq::Connection> conn_;
  std::shared_ptr<rabbitmq::Channel> channel_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<rabbitmq::Delivery> seen_;
};

// --- command line -------------------------------------------------------

TEST(CtlCommandLine, ExitStatusAndMessageOfEachForm) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard output or standard error
  } cases[] = {
      {{}, 2, "no command given"},
      {{"--help"}, 0, "Usage: tillnex-ctl"},
      {{"help"}, 0, "Exit status: 0 success, 1 failure"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--bogus", "status"}, 2, "unknown option --bogus"},
      {{"status", "--dir"}, 2, "option --dir needs a value"},
      {{"--timeout", "0", "version"}, 2, "--timeout needs seconds"},
      {{"--timeout", "ten", "version"}, 2, "--timeout needs seconds"},
      {{"--id", "4x", "version"}, 2, "--id needs a whole number"},
      {{"print", "zz:0200"}, 2, "are not USB ids"},
      {{"print", "0dd4-0200"}, 2, "are not USB ids"},
      {{"open-drawer"}, 2, "open-drawer needs the device's USB ids"},
      {{"drawer-status", "0416:5011", "extra"}, 2, "drawer-status needs"},
      {{"request", "42-main"}, 2, "request needs a queue and a text"},
      {{"status", "extra"}, 2, "status takes no arguments"},
      {{"--url", "amqp://box7:hush-51@broker.example/", "version"}, 2,
       "--url holds a password, which every user of this box can read"},
      {{"--url", "amqp://box7:@broker.example/", "version"}, 2, "--url holds a password"},
      {{"--url", "amqp://broker.example/", "--url-file", "/dev/null", "version"}, 2,
       "either with --url or with --url-file"},
      {{"version", "--url-file"}, 2, "option --url-file needs a value"},
  };
  for (const auto& c : cases) {
    CtlRun run = RunCtl(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run.status, c.status) << joined << "\n" << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos)
        << joined << "\nout: " << run.out << "\nerr: " << run.err;
    if (c.status == 2) {
      EXPECT_NE(run.err.find("Try 'tillnex-ctl --help'"), std::string::npos);
    }
    EXPECT_EQ((run.out + run.err).find("hush-51"), std::string::npos) << run.err;
  }
}

// --- status ---------------------------------------------------------------

TEST(CtlMask, PasswordOfTheUrlOnly) {
  struct Case {
    std::string url, masked;
  } cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672/", "amqp://guest:****@127.0.0.1:5672/"},
      {"amqps://box7:p%40ss@broker.example.com/shop", "amqps://box7:****@broker.example.com/shop"},
      {"amqp://user:pa@ss@host:5672/v", "amqp://user:****@host:5672/v"},  // raw "@" in the password
      {"amqp://user:secret@host", "amqp://user:****@host"},
      {"amqp://user@host/", "amqp://user@host/"},
      {"amqp://host:5672/", "amqp://host:5672/"},
      {"amqp://host/a@b", "amqp://host/a@b"},  // "@" in the path is no user information
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::MaskUrlPassword(c.url), c.masked) << c.url;
}

TEST(CtlStatus, EnrolledBoxWithSecretsMasked) {
  TempDir dir;
  WriteFile(dir / "tillnex.conf",
            Conf("42", "dev-abc", "ABCD-2345", "amqp://box42:s3cret-pass@broker.example:5672/shop",
                 "0dd40200,04165011", "tok-very-secret-123"));
  WriteFile(dir / ".env", "TILLNEX_CORE_API_URL=http://127.0.0.1:1/\n");
  CtlRun run = RunCtl({"--dir", dir.path().string(), "status"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* want :
       {"enrolled", "box id             42", "identifier         set (7 characters, not shown)",
        "activation code    ABCD-2345", "amqp://box42:****@broker.example:5672/shop",
        "token              set (19 characters, not shown)", "box queue          42-main",
        "0dd4:0200  queue 42-0dd4-0200", "0416:5011  queue 42-0416-5011",
        "every USB device is admitted", "back-end           http://127.0.0.1:1/\n"})
    EXPECT_NE(run.out.find(want), std::string::npos) << want << "\n" << run.out;
  EXPECT_EQ(run.out.find("s3cret-pass"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("tok-very-secret"), std::string::npos) << run.out;
  // With the box id, the identifier is enough to fetch the token and the
  // broker password from the back-end.
  EXPECT_EQ(run.out.find("dev-abc"), std::string::npos) << run.out;
}

// Where the back-end or the broker is reached without TLS outside loopback,
// the status says which secrets travel in clear.
TEST(CtlStatus, PeersWithoutTlsAreNamed) {
  const std::string backEndNote =
      "  (without TLS: the device identifier, the token and the broker password travel in clear)";
  const std::string brokerNote = "  (without TLS: the broker password and the requests travel in clear)";
  struct Case {
    std::string backEnd, broker;
    bool backEndClear, brokerClear;
  } cases[] = {
      {"http://pos.example.com/api/", "amqp://b:pw-61@broker.example.com/shop", true, true},
      {"https://pos.example.com/api/", "amqps://b:pw-61@broker.example.com/shop", false, false},
      {"http://127.0.0.1:8080/", "amqp://b:pw-61@localhost:5672/", false, false},
      {"https://u:pw-61@pos.example.com/", "amqp://b:pw-61@10.1.2.3/", false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "tillnex.conf", Conf("42", "dev-abc", "C", c.broker, "", "tok"));
    WriteFile(dir / ".env", "TILLNEX_CORE_API_URL=" + c.backEnd + "\n");
    CtlRun run = RunCtl({"--dir", dir.path().string(), "status"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(backEndNote) != std::string::npos, c.backEndClear) << run.out;
    EXPECT_EQ(run.out.find(brokerNote) != std::string::npos, c.brokerClear) << run.out;
    EXPECT_EQ(run.out.find("pw-61"), std::string::npos) << run.out;
  }
}

TEST(CtlStatus, EachEnrolmentStageInWords) {
  struct Case {
    std::string conf, stage;
  } cases[] = {
      {Conf("0", "", "", "", "", ""), "not registered with the back-end yet"},
      {Conf("7", "dev-7", "WXYZ-9876", "", "", ""),
       "waiting to be attached to a store: enter activation code WXYZ-9876"},
      {Conf("7", "dev-7", "WXYZ-9876", "amqp://a:b@h/", "", ""), "waiting for its token"},
      {Conf("7", "dev-7", "WXYZ-9876", "amqp://a:b@h/", "0dd4", "t"), "0dd4 (malformed entry"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "tillnex.conf", c.conf);
    CtlRun run = RunCtl({"--dir", dir.path().string(), "status"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.stage), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("MISSING"), std::string::npos) << "no .env here\n" << run.out;
  }
}

TEST(CtlStatus, MissingOrBrokenConfigIsAFailureInWords) {
  TempDir dir;
  CtlRun missing = RunCtl({"--dir", dir.path().string(), "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no tillnex.conf in " + dir.path().string()), std::string::npos)
      << missing.err;

  WriteFile(dir / "tillnex.conf", "this line has no separator\n");
  CtlRun broken = RunCtl({"--dir", dir.path().string(), "status"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("cannot read"), std::string::npos) << broken.err;
}

// --- requests against the broker --------------------------------------------

class CtlRequest : public ::testing::Test {
 protected:
  // A box id no other test uses, so its queue names are unique on the broker.
  CtlRequest() : id_(std::to_string(800000000 + getpid() % 100000000)) {
    WriteFile(dir_ / "tillnex.conf", Conf(id_, "dev", "CODE", AmqpUrl(), "", "tok"));
  }
  std::vector<std::string> Args(std::initializer_list<std::string> rest) {
    std::vector<std::string> a{"--dir", dir_.path().string()};
    a.insert(a.end(), rest);
    return a;
  }

  TempDir dir_;
  std::string id_;
};

TEST_F(CtlRequest, VersionAsksTheBoxQueueWithReplyToAndCorrelationId) {
  Responder agent(id_ + "-main", [](const std::string& body) -> std::optional<std::string> {
    return body == "version" ? "v0.2.0\n" : "unknown action";
  });
  CtlRun run = RunCtl(Args({"version"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "v0.2.0\n");
  auto seen = agent.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body, "version");
  EXPECT_EQ(seen[0].ContentType, "text/plain");
  EXPECT_FALSE(seen[0].ReplyTo.empty());
  EXPECT_FALSE(seen[0].CorrelationId.empty());
}

// The live status: the agent's document in words after the files' view; the
// document unchanged with --json; "agent not answering" with the files' view
// when nobody serves the box queue.
TEST_F(CtlRequest, StatusShowsTheAgentsDocumentInWordsOrUnchanged) {
  const std::string document =
      R"({"version":"v0.2.0","tillnexId":)" + id_ +
      R"(,"uptimeSeconds":3605,"enrolment":"enrolled",)"
      R"("backend":{"reachable":false,"lastCheck":"2026-12-17T10:01:05Z"},"broker":{"connected":true},)"
      R"("peripherals":[{"vendorId":"0dd4","productId":"0200","kind":"receipt_printer","name":"POS\u001b[2J 80",)"
      R"("queue":")" + id_ + R"(-0dd4-0200","served":true,"connected":true,"requestInHand":true,)"
      R"("printer":{"queue":"0dd4-0200","state":"stopped","acceptingJobs":false,"reasons":["media-empty-error","paused"],"jobsWaiting":2}},)"
      R"({"vendorId":"0416","productId":"5011","kind":"cash_drawer","name":"Cash Drawer",)"
      R"("queue":")" + id_ + R"(-0416-5011","served":false,"connected":false,"requestInHand":true,)"
      R"("drawer":{"state":"closed","stale":true,"since":"2026-12-17T10:00:00Z"}}]})";
  {
    Responder agent(id_ + "-main", [&](const std::string& body) -> std::optional<std::string> {
      return body == "status" ? document : "unknown action";
    });
    CtlRun words = RunCtl(Args({"status"}));
    EXPECT_EQ(words.status, 0) << words.err;
    for (const char* want :
         {"box queue          " /* the files' view comes first */, "live from the agent:",
          "answering: version v0.2.0, up 1h 0m 5s", "enrolment          enrolled",
          "NOT reachable (checked 2026-12-17T10:01:05Z)", "broker now         connected",
          "receipt printer \"POS?[2J 80\"", "served, plugged in, handling a request",
          "print queue 0dd4-0200: stopped, NOT accepting jobs, 2 job(s) waiting; reasons: media-empty-error, paused",
          "cash drawer \"Cash Drawer\"", "NOT served, NOT plugged in",
          "drawer closed (as last read at 2026-12-17T10:00:00Z; not read now"})
      EXPECT_NE(words.out.find(want), std::string::npos) << want << "\n" << words.out;
    EXPECT_LT(words.out.find("box queue"), words.out.find("live from the agent:")) << words.out;
    EXPECT_EQ(words.out.find('\x1b'), std::string::npos) << "a device name reached the terminal raw";

    CtlRun json = RunCtl(Args({"status", "--json"}));
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, document + "\n");
    auto seen = agent.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Body, "status");
    EXPECT_EQ(seen[1].Body, "status");
  }

  // Nobody serves the box queue now.
  CtlRun words = RunCtl(Args({"status"}));
  EXPECT_EQ(words.status, 0) << words.err;
  EXPECT_NE(words.out.find("box queue          " + id_ + "-main"), std::string::npos) << words.out;
  EXPECT_NE(words.out.find("agent              not answering ("), std::string::npos) << words.out;
  EXPECT_EQ(words.out.find("live from the agent"), std::string::npos) << words.out;
  CtlRun json = RunCtl(Args({"status", "--json"}));
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("agent not answering"), std::string::npos) << json.err;

  // A box without an id has no queue to ask.
  WriteFile(dir_ / "tillnex.conf", Conf("0", "", "", "", "", ""));
  CtlRun blank = RunCtl(Args({"status"}));
  EXPECT_EQ(blank.status, 0) << blank.err;
  EXPECT_NE(blank.out.find("agent              not asked (the box has no id yet"), std::string::npos) << blank.out;
  CtlRun blankJson = RunCtl(Args({"status", "--json"}));
  EXPECT_EQ(blankJson.status, 1);
  EXPECT_NE(blankJson.err.find("agent not asked: the box has no id yet"), std::string::npos) << blankJson.err;
}

TEST_F(CtlRequest, TestReceiptGoesToThePrinterQueueAsEscPos) {
  Responder printer(id_ + "-0dd4-0200", [](const std::string&) { return "OK"; });
  CtlRun run = RunCtl(Args({"print", "0DD4:0200"}));  // upper case as some tools print it
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("printed"), std::string::npos) << run.out;
  auto seen = printer.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& job = seen[0].Body;
  EXPECT_EQ(job.substr(0, 2), "\x1b@");
  EXPECT_NE(job.find("TILLNEX TEST RECEIPT\n"), std::string::npos);
  EXPECT_NE(job.find("box " + id_ + "  printer 0dd4:0200"), std::string::npos) << job;
  EXPECT_EQ(job.substr(job.size() - 3), "\n\x1bi");
}

TEST_F(CtlRequest, RepliesDecideTheExitStatus) {
  struct Case {
    std::string command, ids, reply, expectBody;
    int status;
    std::string text;
  } cases[] = {
      {"print", "0dd4:0200", "ERROR", "", 1, "tillnex-setup-printer"},
      {"print", "0dd4:0200", "", "", 1, "is not a receipt printer"},
      {"open-drawer", "0416:5011", "OK", "open", 0, "drawer opened"},
      {"open-drawer", "0416:5011", "ERROR", "open", 1, "could not open the drawer"},
      {"drawer-status", "0416:5011", "closed", "status", 0, "drawer closed"},
      {"drawer-status", "0416:5011", "open", "status", 0, "drawer open"},
      {"drawer-status", "0416:5011", "", "status", 1, "is not a cash drawer"},
      {"drawer-status", "0dd4:0200", "OK", "status", 1, "belongs to a receipt printer"},
  };
  for (const auto& c : cases) {
    std::string queue = id_ + "-" + c.ids.substr(0, 4) + "-" + c.ids.substr(5);
    Responder device(queue, [&](const std::string&) { return c.reply; });
    CtlRun run = RunCtl(Args({c.command, c.ids}));
    EXPECT_EQ(run.status, c.status) << c.command << " " << c.reply << "\n" << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos)
        << c.command << " " << c.reply << "\nout: " << run.out << "\nerr: " << run.err;
    auto seen = device.Seen();
    ASSERT_EQ(seen.size(), 1u);
    if (!c.expectBody.empty()) {
      EXPECT_EQ(seen[0].Body, c.expectBody);
    }
  }
}

// The broker URL holds its password: it comes from a file, standard input or
// the environment, never from the command line, which every local user reads.
TEST_F(CtlRequest, AnyQueueWithTheBrokerFromAFileStandardInputOrTheEnvironment) {
  const std::string queue = testing_support::UniqueQueueName("ctl-any");
  Responder any(queue, [](const std::string& body) { return "echo:" + body; });
  TempDir empty;  // no tillnex.conf needed
  WriteFile(empty / "broker-url", "  " + AmqpUrl() + "\nsecond line ignored\n");
  const std::string ctl = (testing_support::BinaryDir() / "tools/ctl/tillnex-ctl").string();
  const std::string dir = empty.path().string();
  struct Case {
    std::string how;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"file",
       {ctl, "--dir", dir, "--url-file", (empty / "broker-url").string(), "request", queue, "ping"},
       {}},
      {"standard input",
       {"sh", "-c", "printf '%s\\n' \"$1\" | \"$2\" --dir \"$3\" --url-file - request \"$4\" ping", "sh",
        AmqpUrl(), ctl, dir, queue},
       {}},
      {"environment", {ctl, "--dir", dir, "request", queue, "ping"}, {{"TILLNEX_CTL_URL", AmqpUrl()}}},
  };
  for (const auto& c : cases) {
    CtlRun run = tools_test::RunProgram(c.argv, c.env);
    EXPECT_EQ(run.status, 0) << c.how << "\n" << run.err;
    EXPECT_EQ(run.out, "echo:ping\n") << c.how;
  }
  ASSERT_EQ(any.Seen().size(), 3u);

  // The same URL on the command line is refused before anything is sent.
  CtlRun refused = RunCtl({"--dir", dir, "--url", AmqpUrl(), "request", queue, "ping"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--url-file"), std::string::npos) << refused.err;
  EXPECT_EQ(any.Seen().size(), 3u);

  // A file that is missing or holds no URL is a failure that says which.
  CtlRun missing =
      RunCtl({"--dir", dir, "--url-file", (empty / "nope").string(), "request", queue, "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read the broker URL from " + (empty / "nope").string()),
            std::string::npos)
      << missing.err;
  WriteFile(empty / "blank", "\n");
  CtlRun blank =
      RunCtl({"--dir", dir, "--url-file", (empty / "blank").string(), "request", queue, "x"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_NE(blank.err.find("holds no broker URL"), std::string::npos) << blank.err;
}

TEST_F(CtlRequest, MissingQueueIsNamedAndNothingIsSent) {
  CtlRun run = RunCtl(Args({"drawer-status", "0416:5011"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("queue '" + id_ + "-0416-5011' does not exist"), std::string::npos)
      << run.err;
}

TEST_F(CtlRequest, QueueWithoutConsumerIsRefusedBeforePublishing) {
  const std::string queue = testing_support::UniqueQueueName("ctl-idle");
  testing_support::AmqpRequester broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  ASSERT_TRUE(broker.DeclareQueue(queue, false, false).has_value());
  CtlRun run = RunCtl(Args({"request", queue, "open"}), {{"TILLNEX_CTL_URL", AmqpUrl()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nobody is serving queue '" + queue + "'"), std::string::npos) << run.err;
  auto info = broker.Inspect(queue);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->messages, 0u) << "a refused request must not wait in the queue";
  broker.DeleteQueue(queue);
}

TEST_F(CtlRequest, SilentAgentEndsWithinTheTimeout) {
  Responder mute(id_ + "-main", [](const std::string&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  CtlRun run = RunCtl(Args({"--timeout", "1", "version"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no reply from queue '" + id_ + "-main' within 1 s"), std::string::npos)
      << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(CtlRequest, BrokerFailuresInWordsWithoutThePassword) {
  // A port on which nothing listens: bound, then closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const int deadPort = ntohs(addr.sin_port);

  std::string wrongPassword = AmqpUrl();
  wrongPassword.replace(wrongPassword.find(":guest@"), 7, ":not-the-password-9@");
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"amqp://guest:hush-77@127.0.0.1:" + std::to_string(deadPort) + "/",
       "cannot reach the broker at 127.0.0.1:" + std::to_string(deadPort)},
      {wrongPassword, "refused the login of user 'guest'"},
      {"http://guest:hush-77@host/", "is not a broker address"},
  };
  for (const auto& c : cases) {
    CtlRun run = RunCtl(Args({"version"}), {{"TILLNEX_CTL_URL", c.url}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hush-77"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not-the-password-9"), std::string::npos) << run.err;
  }
}

TEST_F(CtlRequest, NoConnectionStringYetSaysSo) {
  WriteFile(dir_ / "tillnex.conf", Conf(id_, "dev", "CODE-1", "", "", ""));
  CtlRun run = RunCtl(Args({"version"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("holds no broker connection string yet"), std::string::npos) << run.err;

  WriteFile(dir_ / "tillnex.conf", Conf("0", "", "", "", "", ""));
  run = RunCtl(Args({"version"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the box has no id yet"), std::string::npos) << run.err;
}

// --- usb ----------------------------------------------------------------------

TEST(CtlUsb, DevicesJudgedByTheAllowListOfTheWorkingDirectory) {
  TempDir dir;
  TempDir bus;
  WriteFile(bus / "devices",
            "1d6b:0002 Linux Foundation 2.0 root hub\n0dd4:0200 Custom Engineering Receipt\n"
            "0416:5011 Winbond Cash Drawer\n");
  std::map<std::string, std::string> env{
      {"PATH", (testing_support::SourceDir() / "tests/agent/fixtures/bin").string() + ":" +
                   std::getenv("PATH")},
      {"TILLNEX_FAKE_USB_DIR", bus.path().string()}};
  WriteFile(dir / "tillnex.conf", Conf("42", "d", "c", "", "0dd40200", ""));

  CtlRun open = RunCtl({"--dir", dir.path().string(), "usb"}, env);
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_NE(open.out.find("1d6b:0002  allowed"), std::string::npos) << open.out;
  EXPECT_NE(open.out.find("every device, root hubs included"), std::string::npos) << open.out;

  // Ids anywhere in the text admit a device; upper case does not.
  WriteFile(dir / "allowed_peripherals.txt", "printer 0dd4:0200 by the till\n0416:5011\n0D6B:0002\n");
  CtlRun run = RunCtl({"--dir", dir.path().string(), "usb"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("1d6b:0002  NOT allowed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("0dd4:0200  allowed     registered     Custom Engineering Receipt"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("0416:5011  allowed     not registered Winbond Cash Drawer"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("root hubs included"), std::string::npos) << run.out;
}

TEST(CtlUsb, MissingListingToolIsAFailure) {
  TempDir dir;
  TempDir emptyBin;
  CtlRun run = RunCtl({"--dir", dir.path().string(), "usb"}, {{"PATH", emptyBin.path().string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot run lsusb"), std::string::npos) << run.err;
}

}  // namespace
