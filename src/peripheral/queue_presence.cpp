// Whether a peripheral's request queue already has a consumer.
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace peripheral {

bool Peripheral::IsConnectedToMessageQueue(rabbitmq::Connection& conn) const {
  auto channel = conn.Channel();
  if (!channel) return false;
  bool present = (*channel)->HasConsumer(GetQueue());
  (void)(*channel)->Close();
  return present;
}

}  // namespace peripheral
