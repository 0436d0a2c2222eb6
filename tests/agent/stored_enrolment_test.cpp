// The enrolment as "tillnex.conf" stores it, with the real agent, the
// back-end simulator and the test broker: secrets full of "$", "#" and quotes
// survive a restart and never reach child programs; a service user that owns
// only its file in a directory it cannot write enrols, and registers once
// even while the file refuses the answer; a linked file stays a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "e2e_harness.h"
#include "support/amqp_requester.h"
#include "support/test_support.h"
#include "tillnex/dotenv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::AgentBox;
using e2e::BackendSim;
using testing_support::AmqpRequester;
using testing_support::WaitFor;

constexpr const char* kPolling = "no connection string found, continuing polling";
constexpr const char* kInitialConfig =
    "TILLNEX_IDENTIFIER=\nTILLNEX_ACTIVATION_CODE=\nTILLNEX_TILLNEX_ID=0\n"
    "TILLNEX_CONNECTION_STRING=\nTILLNEX_PERIPHERALS=\nTILLNEX_TOKEN=\n";
constexpr uid_t kNobody = 65534;

// "tillnex.conf" as the agent reads it back (the raw lines may be quoted).
tillnex::EnvMap StoredValues(const AgentBox& box) {
  auto values = tillnex::ReadEnvFile((box.dir() / "tillnex.conf").string());
  return values ? *values : tillnex::EnvMap{};
}

// Asks the box's own queue for its version.
void ExpectVersionAnswered(const std::string& id, const std::string& context) {
  AmqpRequester requester;
  ASSERT_TRUE(requester.ok()) << requester.error();
  auto reply = requester.Request(id + "-main", "version", "stored-" + context, 15s);
  ASSERT_TRUE(reply.has_value()) << context;
  EXPECT_EQ(reply->body, "v0.2.0\n") << context;
}

void DeleteQueue(const std::string& queue) {
  AmqpRequester requester;
  if (requester.ok()) requester.DeleteQueue(queue);
}

int Rabbitmqctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"rabbitmqctl", "-n", testing_support::RabbitNode(), "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = common::RunProcess(argv, common::ChildOutput::kDiscard, 60s);
  return done ? done->exit_status : -1;
}

// A broker user of this test alone, deleted again at the end. Debian's
// rabbitmqctl wrapper hands its arguments to a shell in double quotes, where
// "$" and a backslash would change on the way: the password is given in the
// form that such a shell turns back into it, and plainly where the login
// then fails.
class BrokerUser {
 public:
  BrokerUser(std::string name, const std::string& password, const std::string& url) : name_(std::move(name)) {
    std::string shellQuoted;
    for (char c : password) {
      if (c == '$' || c == '\\' || c == '`') shellQuoted.push_back('\\');
      shellQuoted.push_back(c);
    }
    for (const std::string& given : {shellQuoted, password}) {
      (void)Rabbitmqctl({"delete_user", name_});
      if (Rabbitmqctl({"add_user", name_, given}) != 0) continue;
      if (Rabbitmqctl({"set_permissions", "-p", "/", name_, ".*", ".*", ".*"}) != 0) continue;
      if (AmqpRequester(url).ok()) {
        created_ = true;
        return;
      }
    }
  }
  ~BrokerUser() { (void)Rabbitmqctl({"delete_user", name_}); }
  BrokerUser(const BrokerUser&) = delete;
  BrokerUser& operator=(const BrokerUser&) = delete;
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

// The test broker's URL with other credentials ("amqp://guest:guest@h:p/").
std::string UrlWithCredentials(const std::string& userInfo) {
  std::string url = testing_support::AmqpUrl();
  std::size_t start = url.find("://") + 3;
  std::size_t at = url.find('@', start);
  return url.substr(0, start) + userInfo + url.substr(at);
}

// The broker password and the token hold "$" before capitals (which the
// reader expands), "#" (which starts a comment), quotes of both kinds and a
// backslash before "n"; "#" is a delimiter in the URL and so travels there
// percent-encoded. The stand-in lsusb records the environment it was started
// with, and ".env" holds a variable of the operator's for child programs.
TEST(StoredEnrolment, SecretsWithDollarHashAndQuotesSurviveARestartAndStayOutOfChildren) {
  const std::string user = "tillnex-stored-" + std::to_string(::getpid());
  const std::string connectionString = UrlWithCredentials(user + ":pa$Sw%23o'r\"d$1\\n");
  BrokerUser brokerUser(user, "pa$Sw#o'r\"d$1\\n", connectionString);
  ASSERT_TRUE(brokerUser.created()) << "no broker user that logs in with the password";
  const std::string tokenPrefix = "t$OK#'en\"\\n ";
  BackendSim sim(connectionString, 0, 0, {"--token-prefix", tokenPrefix});
  AgentBox box(sim.url());
  testing_support::WriteFile(box.dir() / ".env",
                             "TILLNEX_CORE_API_URL=" + sim.url() + "\nBOX_NOTE='for child programs'\n");
  const fs::path bin = box.dir() / "bin";
  fs::rename(bin / "lsusb", bin / "lsusb-scripted");
  testing_support::WriteFile(bin / "lsusb",
                             "#!/bin/sh\n"
                             "env > \"$TILLNEX_FAKE_USB_DIR/../lsusb-env.new\"\n"
                             "mv \"$TILLNEX_FAKE_USB_DIR/../lsusb-env.new\" \"$TILLNEX_FAKE_USB_DIR/../lsusb-env\"\n"
                             "exec \"$(dirname \"$0\")/lsusb-scripted\" \"$@\"\n");
  fs::permissions(bin / "lsusb", fs::perms::owner_all);

  // The environment of the next listing the agent starts.
  const fs::path envFile = box.dir() / "lsusb-env";
  auto nextChildEnvironment = [&] {
    fs::remove(envFile);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(envFile); }, 20s));
    return testing_support::ReadFile(envFile);
  };

  box.Start();
  ASSERT_TRUE(box.WaitForLog(kPolling, 40s)) << box.Log();
  std::string childEnv = nextChildEnvironment();
  EXPECT_EQ(childEnv.find("TILLNEX_IDENTIFIER"), std::string::npos) << childEnv;
  EXPECT_NE(childEnv.find("BOX_NOTE=for child programs\n"), std::string::npos) << childEnv;
  EXPECT_NE(childEnv.find("TILLNEX_FAKE_USB_DIR="), std::string::npos) << childEnv;

  ASSERT_TRUE(sim.Attach(StoredValues(box)["TILLNEX_ACTIVATION_CODE"]));
  const std::string id = StoredValues(box)["TILLNEX_TILLNEX_ID"];
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s)) << box.Log();
  ExpectVersionAnswered(id, "first run");

  tillnex::EnvMap stored = StoredValues(box);
  EXPECT_EQ(stored["TILLNEX_CONNECTION_STRING"], connectionString);
  const std::string token = stored["TILLNEX_TOKEN"];
  EXPECT_EQ(token.substr(0, tokenPrefix.size()), tokenPrefix);
  EXPECT_EQ(token.size(), tokenPrefix.size() + 40);

  // A listing started after the token was stored.
  childEnv = nextChildEnvironment();
  EXPECT_EQ(childEnv.find("TILLNEX_TOKEN"), std::string::npos) << childEnv;
  EXPECT_EQ(childEnv.find("TILLNEX_CONNECTION_STRING"), std::string::npos) << childEnv;
  EXPECT_EQ(childEnv.find("pa$Sw"), std::string::npos) << childEnv;
  EXPECT_NE(childEnv.find("BOX_NOTE=for child programs\n"), std::string::npos) << childEnv;

  // A restart reads the same values back and serves again, without a new
  // registration.
  ASSERT_EQ(box.Stop(SIGTERM), 0);
  box.Start();
  EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s, 2)) << box.Log();
  ExpectVersionAnswered(id, "after the restart");
  EXPECT_EQ(StoredValues(box)["TILLNEX_TOKEN"], token);
  EXPECT_EQ(sim.Boxes().size(), 1u);
  EXPECT_EQ(box.CountInLog("Failed to connect to message queue"), 0) << box.Log();
  EXPECT_EQ(box.Stop(SIGTERM), 0);
  DeleteQueue(id + "-main");
}

// The agent run as an unprivileged service user through setpriv, from a copy
// of its binary that this user can reach.
std::vector<std::string> AsNobody(const AgentBox& box) {
  const fs::path copy = box.dir() / "tillnex-agent";
  fs::copy_file(testing_support::AgentBinary(), copy, fs::copy_options::overwrite_existing);
  // AgentBox appends the built binary's path and "-v": the shell drops the
  // path and runs the copy with the rest.
  return {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
          "--clear-groups", "--", "/bin/sh", "-c", "shift; exec \"" + copy.string() + "\" \"$@\"", "sh"};
}

struct stat StatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// A service user that owns "tillnex.conf" and nothing else of its working
// directory. While the file refuses writes, the one registration answer is
// kept, not asked for again at every check; once the file takes writes, the
// answer is stored in place and the box enrols and serves.
TEST(StoredEnrolment, ServiceUserOwningOnlyItsFileRegistersOnceAndEnrols) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const fs::path conf = box.dir() / "tillnex.conf";
  testing_support::WriteFile(conf, kInitialConfig);
  ASSERT_EQ(::chown(conf.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(conf.c_str(), 0400), 0);
  fs::permissions(box.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

  box.Start({}, AsNobody(box));
  // Each refused write is logged twice (by the write, then by the check).
  const std::string refused = "open tillnex.conf: permission denied";
  ASSERT_TRUE(box.WaitForLog(refused, 40s, 6)) << box.Log();
  EXPECT_EQ(sim.Boxes().size(), 1u) << "the box registered again while its answer waited\n" << box.Log();

  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
  ASSERT_TRUE(box.WaitForLog(kPolling, 30s)) << box.Log();
  const nlohmann::json boxes = sim.Boxes();
  ASSERT_EQ(boxes.size(), 1u) << box.Log();
  tillnex::EnvMap stored = StoredValues(box);
  EXPECT_EQ(stored["TILLNEX_IDENTIFIER"], boxes[0]["deviceIdentifier"].get<std::string>());
  EXPECT_EQ(stored["TILLNEX_ACTIVATION_CODE"], boxes[0]["activationCode"].get<std::string>());
  const std::string id = stored["TILLNEX_TILLNEX_ID"];
  EXPECT_EQ(id, std::to_string(boxes[0]["tillnexId"].get<long long>()));

  ASSERT_TRUE(sim.Attach(stored["TILLNEX_ACTIVATION_CODE"]));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s)) << box.Log();
  ExpectVersionAnswered(id, "service user");
  EXPECT_FALSE(StoredValues(box)["TILLNEX_TOKEN"].empty());
  struct stat info = StatOf(conf);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(box.dir() / "tillnex.conf.tmp"));
  EXPECT_EQ(sim.Boxes().size(), 1u);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
  DeleteQueue(id + "-main");
}

// "tillnex.conf" links to a file on another (persistent) directory that does
// not exist yet: the first start creates the target, every rewrite replaces
// the target and keeps the link, and a restart resumes from it.
TEST(StoredEnrolment, LinkedConfigFileStaysALinkThroughEnrolmentAndRestart) {
  BackendSim sim(testing_support::AmqpUrl());
  AgentBox box(sim.url());
  const fs::path persistent = box.dir() / "persist";
  fs::create_directories(persistent);
  const fs::path link = box.dir() / "tillnex.conf";
  fs::create_symlink(persistent / "tillnex.conf", link);

  box.Start();
  ASSERT_TRUE(box.WaitForLog(kPolling, 40s)) << box.Log();
  const std::string code = StoredValues(box)["TILLNEX_ACTIVATION_CODE"];
  const std::string id = StoredValues(box)["TILLNEX_TILLNEX_ID"];
  ASSERT_TRUE(sim.Attach(code));
  ASSERT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s)) << box.Log();
  ASSERT_TRUE(fs::is_symlink(link)) << "a rewrite replaced the link by a file";
  EXPECT_EQ(fs::read_symlink(link), persistent / "tillnex.conf");
  EXPECT_FALSE(StoredValues(box)["TILLNEX_TOKEN"].empty());
  EXPECT_EQ(StatOf(persistent / "tillnex.conf").st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(box.dir() / "tillnex.conf.tmp"));
  EXPECT_FALSE(fs::exists(persistent / "tillnex.conf.tmp"));

  ASSERT_EQ(box.Stop(SIGTERM), 0);
  box.Start();
  EXPECT_TRUE(box.WaitForLog("Open queue: " + id + "-main", 40s, 2)) << box.Log();
  ExpectVersionAnswered(id, "linked file");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(sim.Boxes().size(), 1u);
  EXPECT_EQ(box.Stop(SIGTERM), 0);
  DeleteQueue(id + "-main");
}

}  // namespace
