#include "peripheral/registration.h"

#include <fmt/format.h>

#include "apispec/wire.h"
#include "peripheral/peripheral.h"

namespace peripheral {

std::string BearerValue(const std::string& token) { return fmt::format("Bearer {}", token); }

common::Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token) {
  return apispec::NewClient(baseUrl, {apispec::WithRequestEditorFn(
                                         [value = BearerValue(token)](apispec::Request& request) {
                                           request.SetHeader("Authorization", value);
                                           return common::Status{};
                                         })});
}

apispec::TillnexPeripheralTypeENUM PeripheralType(const std::string& typeIndicator) {
  if (typeIndicator == kCashDrawer) return apispec::kCashDrawer;
  if (typeIndicator == kReceiptPrinter) return apispec::kReceiptPrinter;
  if (typeIndicator == kRegularPrinter) return apispec::kRegularPrinter;
  if (typeIndicator == kBarcodePrinter) return apispec::kBarcodePrinter;
  return "unknown_type";
}

// Sends the identifier "%d-%s-%s" (this record's TillnexId and USB ids, as
// stored), the name (always written, empty or not) and the mapped type to
// /tillnexes/<the snapshot's TillnexId>/peripherals. Like every answer of the
// back-end, this one is judged by its body alone: any status whose body reads
// (a 401 with a JSON object included) is a registration. Logs nothing.
common::Result<apispec::TillnexPeripheralResponse> Peripheral::RegisterDevice(
    const tillnex::Config& snapshot) const {
  auto client = NewClient(snapshot.CoreApiUrl, snapshot.Token);
  if (!client) return std::unexpected(client.error());
  apispec::PostTillnexesPeripheralsJSONRequestBody body{
      .Identifier = fmt::format("{}-{}-{}", TillnexId, VendorId, ProductId),
      .Name = Name,
      .Type = PeripheralType(TypeIndicator),
  };
  auto response = client->PostTillnexesPeripherals(snapshot.TillnexId, body);
  if (!response) return std::unexpected(response.error());
  apispec::TillnexPeripheralResponse record;
  if (auto read = apispec::DecodeAnswer(*response, record); !read) {
    return std::unexpected(read.error());
  }
  return record;
}

}  // namespace peripheral
