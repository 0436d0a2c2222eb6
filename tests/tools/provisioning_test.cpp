// How a back-end provisions boxes on the broker, run as the README gives it:
// its three blocks of rabbitmqctl lines, taken from README.md and run on the
// test broker. A box so provisioned is served normally (its agent's queues,
// the back-end's requests, tillnex-ctl with the box's own credentials) and its
// credentials cannot put a message into another box's queue. A second box in
// the same virtual host (one per shop) shows what the default exchange
// allows inside one virtual host.
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rabbitmq/connection.h"
#include "run_program.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"
#include "tillnex/box_queue.h"

namespace {
using namespace std::chrono_literals;
using testing_support::WaitFor;
using tools_test::ProgramRun;
using tools_test::RunProgram;

// The shell lines of the fenced block that follows "<!-- provision: NAME -->"
// in README.md.
std::string ReadmeBlock(const std::string& name) {
  std::istringstream lines(testing_support::ReadFile(testing_support::SourceDir() / "README.md"));
  std::string line;
  bool marked = false;
  bool inside = false;
  std::string block;
  while (std::getline(lines, line)) {
    if (!marked) {
      marked = line == "<!-- provision: " + name + " -->";
    } else if (!inside) {
      inside = line.starts_with("```");
    } else if (line.starts_with("```")) {
      return block;
    } else {
      block += line + "\n";
    }
  }
  ADD_FAILURE() << "README.md has no block marked \"provision: " << name << "\"";
  return "";
}

// Runs a README block with rabbitmqctl pointed at the test broker's node.
ProgramRun RunBlock(const std::string& name, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = env;
  all["TILLNEX_TEST_NODE"] = testing_support::RabbitNode();
  const std::string script =
      "set -e\nrabbitmqctl() { command rabbitmqctl -n \"$TILLNEX_TEST_NODE\" -q \"$@\"; }\n" +
      ReadmeBlock(name);
  return RunProgram({"sh", "-c", script}, all, 120s);
}

ProgramRun Rabbitmqctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q"});
  return RunProgram(args, {}, 120s);
}

// What a stand-in drawer was asked.
class DrawerLog {
 public:
  rabbitmq::ActionHandler Handler() {
    return [this](const rabbitmq::Request& request) {
      std::lock_guard lock(mu_);
      bodies_.emplace_back(request.Body);
      return common::Reply{request.Body == "status" ? "closed" : "OK", std::nullopt, {}};
    };
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

common::Reply BoxAction(const rabbitmq::Request& request) { return tillnex::Action(request.Body); }

class Provisioning : public ::testing::Test {
 protected:
  struct Box {
    std::string id, vhost, password;
    std::string User() const { return "tillnex-box-" + id; }
    std::string Main() const { return id + "-main"; }
    std::string Drawer() const { return id + "-0416-5011"; }
  };

  Provisioning() {
    // Box ids (and so user and virtual host names) no other test run uses.
    const long long base = 700000000LL + (getpid() % 1000000) * 100;
    a_ = {std::to_string(base + 1), "", "box-a-pw-" + std::to_string(getpid())};
    b_ = {std::to_string(base + 2), "", "box-b-pw-" + std::to_string(getpid())};
    f_ = {std::to_string(base + 3), "", "box-f-pw-" + std::to_string(getpid())};
    a_.vhost = "tillnex-box-" + a_.id;  // one virtual host per box
    b_.vhost = "tillnex-box-" + b_.id;
    f_.vhost = a_.vhost;  // F shares A's virtual host, as boxes of one shop would
    backEnd_ = "tillnex-backend-test-" + std::to_string(getpid());
    const std::string url = testing_support::AmqpUrl();
    const auto at = url.find('@') + 1;
    hostPort_ = url.substr(at, url.find('/', at) - at);
  }

  void SetUp() override {
    ProgramRun backEnd =
        RunBlock("back-end", {{"BACKEND_USER", backEnd_}, {"BACKEND_PASSWORD", kBackEndPassword}});
    ASSERT_EQ(backEnd.status, 0) << backEnd.err;
    created_ = true;
    // rabbitmqctl takes seconds a call: the virtual hosts, then the boxes, at once.
    std::vector<std::future<ProgramRun>> vhosts;
    for (const std::string& vhost : {a_.vhost, b_.vhost}) {
      vhosts.push_back(std::async(std::launch::async, [this, vhost] {
        return RunBlock("virtual host", {{"VHOST", vhost}, {"BACKEND_USER", backEnd_}});
      }));
    }
    for (auto& run : vhosts) {
      ProgramRun done = run.get();
      ASSERT_EQ(done.status, 0) << done.err;
    }
    std::vector<std::future<ProgramRun>> boxes;
    for (const Box* box : {&a_, &b_, &f_}) {
      boxes.push_back(std::async(std::launch::async, [box] {
        return RunBlock("box",
                        {{"VHOST", box->vhost}, {"BOX", box->id}, {"BOX_PASSWORD", box->password}});
      }));
    }
    for (auto& run : boxes) {
      ProgramRun done = run.get();
      ASSERT_EQ(done.status, 0) << done.err;
    }
  }

  void TearDown() override {
    for (auto& conn : conns_) (void)conn->Close();
    if (!created_) return;
    std::vector<std::future<ProgramRun>> removals;
    std::vector<std::vector<std::string>> commands{{"delete_vhost", a_.vhost}, {"delete_vhost", b_.vhost}};
    for (const std::string& user : {a_.User(), b_.User(), f_.User(), backEnd_})
      commands.push_back({"delete_user", user});
    for (const auto& command : commands)
      removals.push_back(std::async(std::launch::async, [command] { return Rabbitmqctl(command); }));
    for (auto& r : removals) r.get();  // a name never created fails harmlessly
  }

  std::string Url(const std::string& user, const std::string& password,
                  const std::string& vhost) const {
    return "amqp://" + user + ":" + password + "@" + hostPort_ + "/" + vhost;
  }
  std::string BoxUrl(const Box& box) const { return Url(box.User(), box.password, box.vhost); }
  std::string BackEndUrl(const std::string& vhost) const {
    return Url(backEnd_, kBackEndPassword, vhost);
  }

  // The box's agent, on the box's credentials: serves its queue and its drawer's.
  void ServeBox(const Box& box, bool withMain, DrawerLog& drawer) {
    auto conn = rabbitmq::Dial(BoxUrl(box));
    ASSERT_TRUE(conn.has_value()) << box.User() << ": " << conn.error().text;
    conns_.push_back(*conn);
    std::vector<std::string> queues{box.Drawer()};
    if (withMain) {
      queues.push_back(box.Main());
      std::thread([c = *conn, q = box.Main()] { c->Serve(q, BoxAction); }).detach();
    }
    std::thread([c = *conn, q = box.Drawer(), h = drawer.Handler()] { c->Serve(q, h); }).detach();
    // The agent's own presence test (a passive declare) sees its consumers.
    for (const std::string& q : queues) {
      ASSERT_TRUE(WaitFor([&] { return tillnex::IsConnectedToMessageQueue(**conn, q); }, 10s)) << q;
    }
  }

  static constexpr const char* kBackEndPassword = "backend-test-pw";
  Box a_, b_, f_;
  std::string backEnd_;
  std::string hostPort_;
  bool created_ = false;
  std::vector<std::shared_ptr<rabbitmq::Connection>> conns_;
};

TEST_F(Provisioning, BoxIsServedButItsCredentialsReachNoOtherBoxesQueue) {
  DrawerLog drawerA, drawerB, drawerF;
  ServeBox(a_, true, drawerA);
  ServeBox(b_, true, drawerB);
  ServeBox(f_, false, drawerF);
  if (HasFatalFailure()) return;

  // The back-end asks each box in its virtual host.
  testing_support::AmqpRequester backEndA(BackEndUrl(a_.vhost));
  testing_support::AmqpRequester backEndB(BackEndUrl(b_.vhost));
  ASSERT_TRUE(backEndA.ok()) << backEndA.error();
  ASSERT_TRUE(backEndB.ok()) << backEndB.error();
  auto version = backEndA.Request(a_.Main(), "version", "v-a");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->body, "v0.2.0\n");
  auto status = backEndA.Request(a_.Drawer(), "status", "s-a");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->body, "closed");
  auto versionB = backEndB.Request(b_.Main(), "version", "v-b");
  ASSERT_TRUE(versionB.has_value());
  EXPECT_EQ(versionB->body, "v0.2.0\n");

  // The technician's tool works with nothing but the box's own credentials.
  const std::string ctl = (testing_support::BinaryDir() / "tools/ctl/tillnex-ctl").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands{
      {{"--id", a_.id, "version"}, "v0.2.0\n"},
      {{"--id", a_.id, "drawer-status", "0416:5011"}, "drawer closed\n"}};
  for (const auto& [args, out] : commands) {
    std::vector<std::string> argv{ctl};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run = RunProgram(argv, {{"TILLNEX_CTL_URL", BoxUrl(a_)}});
    EXPECT_EQ(run.status, 0) << args.back() << ": " << run.err;
    EXPECT_EQ(run.out, out);
  }

  // Box A's credentials against box B.
  auto intoB = rabbitmq::Dial(BoxUrl({a_.id, b_.vhost, a_.password}));
  EXPECT_FALSE(intoB.has_value()) << "box A's user logged in to box B's virtual host";
  if (intoB) conns_.push_back(*intoB);

  auto attacker = rabbitmq::Dial(BoxUrl(a_));
  ASSERT_TRUE(attacker.has_value()) << attacker.error().text;
  conns_.push_back(*attacker);
  {
    auto channel = (*attacker)->Channel();
    ASSERT_TRUE(channel.has_value());
    for (const std::string& target : {b_.Main(), b_.Drawer()}) {
      EXPECT_TRUE((*channel)->Publish("", target, false, false,
                                      {.ContentType = "text/plain", .CorrelationId = "", .Body = "open"}));
    }
    // Publishing goes through; declaring a queue named like another box's does not.
    auto declared = (*channel)->QueueDeclare(b_.Drawer(), true, false, false, false,
                                             {{"x-queue-type", "classic"}});
    EXPECT_FALSE(declared.has_value()) << "box A's user declared " << b_.Drawer();
    (void)(*channel)->Close();
  }
  // Box A's agent as a relay: a reply-to naming box B's drawer stays in A's virtual host.
  ASSERT_TRUE(backEndA.Publish(a_.Main(), "version", b_.Drawer(), "relay"));

  // Inside one virtual host the default exchange reaches every queue: box F
  // (same virtual host, as in one shop) and the back-end's reply queue.
  auto channel = (*attacker)->Channel();
  ASSERT_TRUE(channel.has_value());
  EXPECT_TRUE((*channel)->Publish("", f_.Drawer(), false, false,
                                  {.ContentType = "text/plain", .CorrelationId = "", .Body = "open"}));
  EXPECT_TRUE((*channel)->Publish("", backEndA.replyQueue(), false, false,
                                  {.ContentType = "text/plain", .CorrelationId = "forged", .Body = "forged"}));
  EXPECT_TRUE(WaitFor([&] { return !drawerF.Bodies().empty(); }, 10s))
      << "a box in the same virtual host did not receive box A's message";
  auto forged = backEndA.NextReply(10s);
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->body, "forged");

  // Box B's queues stay untouched: its drawer heard nothing but nothing was
  // waiting either, while its agent answers as before.
  auto after = backEndB.Request(b_.Main(), "version", "v-b2");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "v0.2.0\n");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(drawerB.Bodies().empty()) << "box B's drawer got: " << drawerB.Bodies().front();
  for (const std::string& q : {b_.Main(), b_.Drawer()}) {
    auto info = backEndB.Inspect(q);
    ASSERT_TRUE(info.has_value()) << q;
    EXPECT_EQ(info->messages, 0u) << q;
  }
  EXPECT_EQ(drawerF.Bodies(), std::vector<std::string>{"open"});
}

}  // namespace
