// tillnex-ctl: the shop technician's tool beside the tillnex agent. Sends
// requests to the queues the agent serves and prints the replies, shows the
// enrolment state from "tillnex.conf", and lists the USB devices with the
// allow-list's verdict.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "amqp_request.h"
#include "box_files.h"
#include "live_status.h"
#include "usb_report.h"

namespace {
namespace fs = std::filesystem;

constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr const char* kHelp = R"(Usage: tillnex-ctl [options] COMMAND [ARGUMENTS]

The technician's tool for the tillnex agent on this box.

Commands:
  status                   the enrolment state from tillnex.conf (identifier, token
                           and broker password masked; back-end and broker named
                           "without TLS" where secrets travel in clear), the
                           registered peripherals and the queue names; then the
                           agent's live status, asked on its queue "<id>-main"
                           (back-end and broker reached, each device plugged in
                           and served, printer queue state, drawer open or
                           closed), or "agent not answering"
  status --json            only the agent's live status, the JSON document as the
                           agent sent it (exit status 1 when it does not answer)
  usb                      the USB devices and whether allowed_peripherals.txt
                           admits each
  version                  ask the agent's own queue "<id>-main" for its version
  print VID:PID [TEXT]     print a test receipt (or TEXT as it stands) on the
                           receipt printer with those USB ids
  open-drawer VID:PID      open the cash drawer with those USB ids (a receipt
                           printer given by mistake prints the word "open")
  drawer-status VID:PID    ask the cash drawer whether it is open or closed
  request QUEUE TEXT       send TEXT to any queue and print the reply
  help                     print this text

Options:
  --dir DIR        the agent's working directory (default /var/lib/tillnex)
  --url-file FILE  read the broker, amqp://user:password@host:port/vhost, from the
                   first line of FILE ("-": standard input); default: the
                   variable TILLNEX_CTL_URL, else the connection string in
                   DIR/tillnex.conf
  --url URL        the broker given on the command line; refused when it holds
                   a password, which every user of the box would see (ps)
  --id ID          the box id for queue names (default: the one in tillnex.conf)
  --timeout SECS   how long to wait for the broker and for a reply (default 10)
  --json           status: print the agent's document unchanged
  -h, --help       print this text

USB ids are four hexadecimal digits each, as lsusb shows them: 0dd4:0200.
Requests go only to a queue that the agent is serving at that moment; a
request that gets no reply in time expires on the broker and is not acted on
later.

Exit status: 0 success, 1 failure (the message says why), 2 bad command line.
)";

struct Options {
  fs::path dir = "/var/lib/tillnex";
  std::optional<std::string> url;
  std::optional<std::string> urlFile;
  std::optional<std::string> id;
  std::chrono::milliseconds timeout{10000};
  bool json = false;
  std::vector<std::string> args;  // the command and its arguments
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "tillnex-ctl: %s\nTry 'tillnex-ctl --help'.\n", message.c_str());
  return kUsage;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "tillnex-ctl: %s\n", message.c_str());
  return kFailure;
}

bool isHex(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isxdigit(c) != 0;
  });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "0dd4:0200" or the registered form "0dd40200".
std::optional<std::pair<std::string, std::string>> parseUsbIds(const std::string& text) {
  std::string vid;
  std::string pid;
  if (auto colon = text.find(':'); colon != std::string::npos) {
    vid = text.substr(0, colon);
    pid = text.substr(colon + 1);
  } else if (text.size() == 8) {
    vid = text.substr(0, 4);
    pid = text.substr(4);
  }
  if (vid.size() != 4 || pid.size() != 4 || !isHex(vid) || !isHex(pid)) return std::nullopt;
  return std::make_pair(lower(vid), lower(pid));
}

// Returns kOk to go on, or the exit status of a bad command line (-1: help).
int parseOptions(int argc, char** argv, Options& o) {
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
      o.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return -1;
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg != "--dir" && arg != "--url" && arg != "--url-file" && arg != "--id" &&
        arg != "--timeout")
      return usageError(fmt::format("unknown option {}", arg));
    if (i + 1 >= argc) return usageError(fmt::format("option {} needs a value", arg));
    std::string value = argv[++i];
    if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--url") {
      // A command line is open to every local user (ps, /proc): no secret on it.
      if (ctl::MaskUrlPassword(value) != value)
        return usageError(
            "--url holds a password, which every user of this box can read while the command "
            "runs; give the URL in a file readable only by you (--url-file FILE, or - for "
            "standard input) or in the variable TILLNEX_CTL_URL");
      o.url = value;
    } else if (arg == "--url-file") {
      o.urlFile = value;
    } else if (arg == "--id") {
      long long id = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
      if (ec != std::errc() || end != value.data() + value.size())
        return usageError(fmt::format("--id needs a whole number, not '{}'", value));
      o.id = std::to_string(id);
    } else {
      int seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 3600)
        return usageError(fmt::format("--timeout needs seconds from 1 to 3600, not '{}'", value));
      o.timeout = std::chrono::seconds(seconds);
    }
  }
  if (o.url && o.urlFile) return usageError("give the broker either with --url or with --url-file");
  return kOk;
}

int usb(const Options& o) {
  // The allow-list is read from the working directory, as the agent reads it.
  std::error_code ec;
  if (!fs::is_directory(o.dir, ec))
    return failure(fmt::format("{} is not a directory (give the agent's working directory with --dir)",
                               o.dir.string()));
  if (chdir(o.dir.c_str()) != 0)
    return failure(fmt::format("cannot enter {}", o.dir.string()));
  auto state = ctl::ReadBoxState(".");
  auto devices = ctl::ListUsbDevices(state ? &*state : nullptr);
  if (!devices) return failure(devices.error().text);
  std::fputs(ctl::UsbReport(*devices, fs::exists("allowed_peripherals.txt", ec)).c_str(), stdout);
  return kOk;
}

std::optional<std::string> boxId(const Options& o, std::string& error) {
  if (o.id) return o.id;
  auto state = ctl::ReadBoxState(o.dir);
  if (!state) {
    error = state.error().text + " (or give the box id with --id)";
    return std::nullopt;
  }
  if (state->id == "0") {
    error = "the box has no id yet: it is not registered with the back-end (see 'tillnex-ctl status')";
    return std::nullopt;
  }
  return state->id;
}

std::optional<std::string> brokerUrl(const Options& o, std::string& error) {
  if (o.url) return o.url;
  if (o.urlFile) {
    auto url = ctl::BrokerUrlFromFile(*o.urlFile);
    if (!url) {
      error = url.error().text;
      return std::nullopt;
    }
    return *url;
  }
  if (const char* env = std::getenv("TILLNEX_CTL_URL"); env != nullptr && env[0] != '\0')
    return std::string(env);
  auto url = ctl::BrokerUrlFromDir(o.dir);
  if (!url) {
    error = url.error().text;
    return std::nullopt;
  }
  return *url;
}

// The agent's live status document, asked on the box's queue; the error
// says why there is none ("not answering: ...", or why it was not asked).
common::Result<std::string> liveStatus(const Options& o, bool& asked) {
  asked = false;
  std::string error;
  auto id = boxId(o, error);
  if (!id) return common::Fail(error);
  auto url = brokerUrl(o, error);
  if (!url) return common::Fail(error);
  asked = true;
  return ctl::SendRequest({*url, ctl::BoxQueue(*id), "status", o.timeout});
}

int status(const Options& o) {
  bool asked = false;
  if (o.json) {
    auto live = liveStatus(o, asked);
    if (!live) return failure(fmt::format("agent not {}: {}", asked ? "answering" : "asked", live.error().text));
    const std::string& doc = *live;
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    if (doc.empty() || doc.back() != '\n') std::fputc('\n', stdout);
    return kOk;
  }
  auto state = ctl::ReadBoxState(o.dir);
  if (!state) return failure(state.error().text);
  std::string report = ctl::StatusReport(o.dir, *state);
  auto live = liveStatus(o, asked);
  if (live) {
    report += "\nlive from the agent:\n" + ctl::LiveStatusReport(*live);
  } else if (asked) {
    report += fmt::format("\n{:<19}{}\n", "agent", "not answering (" + live.error().text + ")");
  } else {
    report += fmt::format("\n{:<19}{}\n", "agent", "not asked (" + live.error().text + ")");
  }
  std::fputs(report.c_str(), stdout);
  return kOk;
}

std::string testReceipt(const std::string& id, const std::string& vid, const std::string& pid) {
  char when[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return fmt::format(
      "\x1b@"  // initialise
      "TILLNEX TEST RECEIPT\n"
      "box {}  printer {}:{}\n"
      "host {}\n"
      "{}\n"
      "If you can read this, printing works.\n"
      "\x1b" "d\x04"  // feed 4 lines
      "\n\x1bi",      // cut
      id, vid, pid, host, when);
}

// Sends one request; prints the reply as the command wants it.
int ask(const Options& o, const std::string& command) {
  const auto& a = o.args;
  std::string error;
  std::string queue;
  std::string body;
  if (command == "request") {
    if (a.size() != 3) return usageError("request needs a queue and a text: request QUEUE TEXT");
    queue = a[1];
    body = a[2];
  } else if (command == "version") {
    if (a.size() != 1) return usageError("version takes no arguments");
    auto id = boxId(o, error);
    if (!id) return failure(error);
    queue = ctl::BoxQueue(*id);
    body = "version";
  } else {
    bool print = command == "print";
    if (a.size() < 2 || a.size() > (print ? 3u : 2u))
      return usageError(fmt::format("{} needs the device's USB ids: {} VID:PID{}", command, command,
                                    print ? " [TEXT]" : ""));
    auto ids = parseUsbIds(a[1]);
    if (!ids)
      return usageError(fmt::format("'{}' are not USB ids; write them as lsusb shows them, e.g. 0dd4:0200", a[1]));
    auto id = boxId(o, error);
    if (!id) return failure(error);
    queue = ctl::PeripheralQueue(*id, ids->first, ids->second);
    if (print) body = a.size() == 3 ? a[2] : testReceipt(*id, ids->first, ids->second);
    else body = command == "open-drawer" ? "open" : "status";
  }
  auto url = brokerUrl(o, error);
  if (!url) return failure(error);

  auto reply = ctl::SendRequest({*url, queue, body, o.timeout});
  if (!reply) return failure(reply.error().text);
  const std::string& r = *reply;
  if (command == "request") {
    std::fwrite(r.data(), 1, r.size(), stdout);
    if (!r.empty() && r.back() != '\n') std::fputc('\n', stdout);
    return kOk;
  }
  if (command == "version") {
    if (r.empty()) return failure(fmt::format("queue '{}' sent an empty reply", queue));
    std::fwrite(r.data(), 1, r.size(), stdout);
    if (r.back() != '\n') std::fputc('\n', stdout);
    return kOk;
  }
  if (r.empty())
    return failure(fmt::format("the peripheral on queue '{}' is not a {} (empty reply)", queue,
                               command == "print" ? "receipt printer" : "cash drawer"));
  if (command == "print") {
    if (r == "OK") {
      std::printf("printed: the print spooler took the job for queue '%s'\n", queue.c_str());
      return kOk;
    }
    return failure(fmt::format(
        "the agent could not print (reply '{}'): is there a raw CUPS print queue '{}'? "
        "(lpstat -p; create it with tillnex-setup-printer)",
        r, queue.substr(queue.find('-') + 1)));
  }
  if (command == "open-drawer") {
    if (r == "OK") {
      std::puts("drawer opened");
      return kOk;
    }
    return failure(fmt::format("the agent could not open the drawer (reply '{}')", r));
  }
  if (r == "open" || r == "closed") {
    std::printf("drawer %s\n", r.c_str());
    return kOk;
  }
  if (r == "OK")
    return failure(fmt::format("queue '{}' belongs to a receipt printer, not a cash drawer (it "
                               "printed the request)",
                               queue));
  return failure(fmt::format("the agent could not read the drawer (reply '{}')", r));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int parsed = parseOptions(argc, argv, o);
  if (parsed == -1) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  if (parsed != kOk) return parsed;
  if (o.args.empty()) return usageError("no command given");
  const std::string command = o.args[0];
  if (command == "help") {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  if (command == "status") {
    if (o.args.size() != 1) return usageError("status takes no arguments");
    return status(o);
  }
  if (command == "usb") {
    if (o.args.size() != 1) return usageError("usb takes no arguments");
    return usb(o);
  }
  if (command == "request" || command == "version" || command == "print" ||
      command == "open-drawer" || command == "drawer-status")
    return ask(o, command);
  return usageError(fmt::format("unknown command '{}'", command));
}
