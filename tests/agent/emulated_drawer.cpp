#include "emulated_drawer.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <umockdev.h>

namespace e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned char kInEndpoint = 0x81;
constexpr unsigned char kOutEndpoint = 0x01;
constexpr std::size_t kReportSize = 8;
constexpr auto kReportInterval = std::chrono::milliseconds(10);
constexpr std::size_t kSetupSize = 8;

std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::vector<unsigned char> Unhex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<unsigned char> StringDescriptor(const std::string& ascii) {
  std::vector<unsigned char> d = {static_cast<unsigned char>(2 + 2 * ascii.size()), 3};
  for (char c : ascii) d.insert(d.end(), {static_cast<unsigned char>(c), 0});
  return d;
}

// The descriptors of the node's "N: bus/usb/BBB/DDD=HEX" line.
std::vector<unsigned char> NodeDescriptors(const fs::path& busFile, const std::string& node) {
  std::ifstream in(busFile);
  const std::string prefix = "N: " + node.substr(std::string("/dev/").size()) + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return Unhex(line.substr(prefix.size()));
  }
  throw std::runtime_error("no descriptors for " + node + " in " + busFile.string());
}

struct DataUnref {
  void operator()(UMockdevIoctlData* d) const { umockdev_ioctl_data_unref(d); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// One submitted transfer: the client's urb and its buffer, resolved.
struct Urb {
  DataRef urb;
  DataRef buffer;  // null for a transfer without data
  Clock::time_point submitted;
};

usbdevfs_urb* Fields(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.urb->data); }

// Sets the status and transferred length of the client's urb (and data for
// the host in its buffer, after `offset` bytes); written back when reaped.
void Finish(Urb& u, int status, int length, const unsigned char* data = nullptr,
            std::size_t n = 0, std::size_t offset = 0) {
  if (data != nullptr && n > 0 && u.buffer) {
    umockdev_ioctl_data_update(u.buffer.get(), offset, const_cast<unsigned char*>(data),
                               static_cast<int>(n));
  }
  umockdev_ioctl_data_update(u.urb.get(), offsetof(usbdevfs_urb, status),
                             reinterpret_cast<guint8*>(&status), sizeof status);
  umockdev_ioctl_data_update(u.urb.get(), offsetof(usbdevfs_urb, actual_length),
                             reinterpret_cast<guint8*>(&length), sizeof length);
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Transfers of one open file of the device node.
struct ClientState {
  std::unique_ptr<UMockdevIoctlClient, ObjectUnref> client;  // a reference is held
  std::deque<Urb> done;       // ready to be reaped, in order
  std::deque<Urb> pendingIn;  // interrupt IN transfers waiting for a report
};

}  // namespace

struct EmulatedDrawer::Impl {
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::vector<unsigned char> descriptors;

  mutable std::mutex mu;
  unsigned char state = 0x00;
  bool silent = false;
  std::vector<std::string> outputs;
  std::vector<std::string> stalled;
  std::list<ClientState> clients;

  ClientState& stateOf(UMockdevIoctlClient* client) {
    // Forget the transfers of files that were closed.
    clients.remove_if([&](const ClientState& c) {
      return c.client.get() != client && !umockdev_ioctl_client_get_connected(c.client.get());
    });
    for (ClientState& c : clients) {
      if (c.client.get() == client) return c;
    }
    ClientState& added = clients.emplace_back();
    added.client.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    return added;
  }

  void output(const std::string& how, const unsigned char* data, std::size_t n) {
    outputs.push_back(how + " " + Hex(data, n));
    if (n >= 1 && data[0] == 0x01) state = 0x80;  // the solenoid releases the drawer
  }

  // Answers a control transfer at once: data for the host, or a stall.
  void control(Urb& u) {
    const unsigned char* setup = u.buffer ? u.buffer->data : nullptr;
    if (setup == nullptr || u.buffer->data_len < static_cast<int>(kSetupSize)) {
      Finish(u, -EPIPE, 0);
      return;
    }
    const unsigned type = setup[0];
    const unsigned request = setup[1];
    const unsigned value = setup[2] | (setup[3] << 8);
    const std::size_t length = setup[6] | (setup[7] << 8);

    std::vector<unsigned char> reply;
    bool ok = true;
    if (type == 0x80 && request == 6) {  // GET_DESCRIPTOR
      const unsigned kind = value >> 8;
      const unsigned index = value & 0xff;
      if (kind == 1) {
        reply.assign(descriptors.begin(), descriptors.begin() + 18);
      } else if (kind == 2) {
        reply.assign(descriptors.begin() + 18, descriptors.end());
      } else if (kind == 3 && index == 0) {
        reply = {4, 3, 0x09, 0x04};  // US English
      } else if (kind == 3 && index == 1) {
        reply = StringDescriptor("Fake");
      } else if (kind == 3 && index == 2) {
        reply = StringDescriptor("Cash Drawer");
      } else {
        ok = false;
      }
    } else if (type == 0x80 && request == 0) {  // GET_STATUS
      reply = {0, 0};
    } else if (type == 0x21 && request == 9) {  // SET_REPORT
      const std::size_t n = std::min<std::size_t>(length, u.buffer->data_len - kSetupSize);
      output("set_report", u.buffer->data + kSetupSize, n);
    } else {
      ok = false;
    }
    if (!ok) {
      stalled.push_back(fmt::format("{:02x}:{:02x}:{:04x}", type, request, value));
      Finish(u, -EPIPE, 0);
      return;
    }
    if (reply.size() > length) reply.resize(length);
    Finish(u, 0, static_cast<int>(reply.size()), reply.data(), reply.size(), kSetupSize);
  }

  void submit(UMockdevIoctlClient* client) {
    GError* error = nullptr;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Urb u;
    u.urb.reset(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error));
    if (!u.urb) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    usbdevfs_urb* f = Fields(u);
    if (f->buffer_length > 0) {
      u.buffer.reset(umockdev_ioctl_data_resolve(u.urb.get(), offsetof(usbdevfs_urb, buffer),
                                                 f->buffer_length, &error));
      g_clear_error(&error);
    }
    u.submitted = Clock::now();
    ClientState& c = stateOf(client);
    if (f->type == USBDEVFS_URB_TYPE_CONTROL && f->endpoint == 0) {
      control(u);
      c.done.push_back(std::move(u));
    } else if (f->type == USBDEVFS_URB_TYPE_INTERRUPT && f->endpoint == kInEndpoint) {
      c.pendingIn.push_back(std::move(u));
    } else if (f->type == USBDEVFS_URB_TYPE_INTERRUPT && f->endpoint == kOutEndpoint) {
      output("interrupt", u.buffer ? u.buffer->data : nullptr, u.buffer ? f->buffer_length : 0);
      Finish(u, 0, f->buffer_length);
      c.done.push_back(std::move(u));
    } else {
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  void reap(UMockdevIoctlClient* client) {
    ClientState& c = stateOf(client);
    if (c.done.empty() && !c.pendingIn.empty() && !silent &&
        Clock::now() - c.pendingIn.front().submitted >= kReportInterval) {
      unsigned char report[kReportSize] = {state};
      Urb u = std::move(c.pendingIn.front());
      c.pendingIn.pop_front();
      const std::size_t n = std::min<std::size_t>(kReportSize, Fields(u)->buffer_length);
      Finish(u, 0, static_cast<int>(n), report, n);
      c.done.push_back(std::move(u));
    }
    if (c.done.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return;
    }
    GError* error = nullptr;
    DataRef target(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                               sizeof(void*), &error));
    if (!target) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    Urb u = std::move(c.done.front());
    c.done.pop_front();
    umockdev_ioctl_data_set_ptr(target.get(), 0, u.urb.get());
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  void discard(UMockdevIoctlClient* client) {
    ClientState& c = stateOf(client);
    const gulong address = *reinterpret_cast<gulong*>(umockdev_ioctl_client_get_arg(client)->data);
    for (auto it = c.pendingIn.begin(); it != c.pendingIn.end(); ++it) {
      if (it->urb->client_addr != address) continue;
      Urb u = std::move(*it);
      c.pendingIn.erase(it);
      Finish(u, -ENOENT, 0);
      c.done.push_back(std::move(u));
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
  }

  void capabilities(UMockdevIoctlClient* client) {
    GError* error = nullptr;
    DataRef caps(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                             sizeof(guint32), &error));
    if (!caps) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return;
    }
    guint32 value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    umockdev_ioctl_data_update(caps.get(), 0, reinterpret_cast<guint8*>(&value), sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    Impl& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.mu);
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_SUBMITURB:
        impl.submit(client);
        break;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        impl.reap(client);
        break;
      case USBDEVFS_DISCARDURB:
        impl.discard(client);
        break;
      case USBDEVFS_GET_CAPABILITIES:
        impl.capabilities(client);
        break;
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
      default:  // no kernel driver to ask about, nothing else emulated
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    return TRUE;
  }
};

EmulatedDrawer::EmulatedDrawer(const fs::path& busFile, const std::string& drawerNode)
    : impl_(std::make_unique<Impl>()) {
  impl_->descriptors = NodeDescriptors(busFile, drawerNode);
  if (impl_->descriptors.size() < 18 + 9) throw std::runtime_error("short descriptors");
  impl_->testbed = umockdev_testbed_new();
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_file(impl_->testbed, busFile.c_str(), &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot load " + busFile.string() + ": " + text);
  }
  impl_->handler = umockdev_ioctl_base_new();
  g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(&Impl::onIoctl), impl_.get());
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, drawerNode.c_str(), impl_->handler, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot attach to " + drawerNode + ": " + text);
  }
}

EmulatedDrawer::~EmulatedDrawer() {
  // The testbed stops its worker (and with it the handler) first.
  g_object_unref(impl_->testbed);
  g_signal_handlers_disconnect_by_data(impl_->handler, impl_.get());
  g_object_unref(impl_->handler);
}

std::map<std::string, std::string> EmulatedDrawer::Environment() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::map<std::string, std::string> env = {{"UMOCKDEV_DIR", root},
                                            {"LD_PRELOAD", "libumockdev-preload.so.0"}};
  g_free(root);
  return env;
}

void EmulatedDrawer::SetState(unsigned char state) {
  std::lock_guard lock(impl_->mu);
  impl_->state = state;
}

void EmulatedDrawer::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

bool EmulatedDrawer::Reading() const {
  std::lock_guard lock(impl_->mu);
  for (const ClientState& c : impl_->clients) {
    if (!c.pendingIn.empty() && umockdev_ioctl_client_get_connected(c.client.get())) return true;
  }
  return false;
}

unsigned char EmulatedDrawer::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::vector<std::string> EmulatedDrawer::Outputs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->outputs;
}

std::vector<std::string> EmulatedDrawer::Stalled() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalled;
}

}  // namespace e2e
