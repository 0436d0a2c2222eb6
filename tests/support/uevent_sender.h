// Device-manager messages as the device manager sends them: the "libudev"
// header, then NUL-separated KEY=VALUE properties, on netlink multicast
// group 2. Multicast reaches every listener on the machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace testing_support {

std::string UdevMessage(const std::map<std::string, std::string>& props,
                        std::uint32_t magic = 0xfeedcafe);

// Sends the message on group 2 with explicit sender credentials (uid 0 is
// the device manager; root may claim any uid). Throws when it cannot send.
void SendUdevMessage(const std::string& message, uid_t uid = 0);

}  // namespace testing_support
