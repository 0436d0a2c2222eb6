// The back-end's wire records and enumerations, under the API's own names.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace apispec {

using TillnexId = common::TillnexId;

// Enumerations are plain text: values are never checked in either direction.
using TillnexPeripheralTypeENUM = std::string;    // "CASH_DRAWER", "RECEIPT_PRINTER", ...
using TillnexPeripheralStatusENUM = std::string;  // "AVAILABLE", "UNAVAILABLE", ...
using TillnexPeripheralErrorENUM = std::string;   // "PAPERJAM", ...

inline constexpr const char* kCashDrawer = "CASH_DRAWER";
inline constexpr const char* kReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr const char* kRegularPrinter = "REGULAR_PRINTER";
inline constexpr const char* kBarcodePrinter = "BARCODE_PRINTER";

// Request bodies; keys are written in member order.
using PostTillnexesJSONRequestBody = std::map<std::string, nlohmann::json>;  // always empty: "{}"

struct PostTillnexesTokenJSONRequestBody {
  std::string DeviceIdentifier;  // "deviceIdentifier"
};

struct PostTillnexesPeripheralsJSONRequestBody {
  std::string Identifier;                 // "identifier"
  std::optional<std::string> Name;        // "name", written only when present
  TillnexPeripheralTypeENUM Type;         // "type"
};

// Answer records; every field starts empty or zero.
struct TillnexAutoRegisterResponse {
  std::string ActivationCode;    // "activationCode"
  std::string DeviceIdentifier;  // "deviceIdentifier"
  apispec::TillnexId TillnexId = 0;      // "tillnexId"
};

struct TillnexTokenResponse {
  std::string ConnectionString;  // "connectionString"
  apispec::TillnexId TillnexId = 0;      // "tillnexId"
  std::string TillnexToken;      // "tillnexToken"
};

struct TillnexPeripheralResponse {
  std::optional<TillnexPeripheralErrorENUM> Error;  // "error"
  TillnexId TillnexPeripheralId = 0;                // "tillnexPeripheralId"
  std::string Identifier;                           // "identifier"
  std::string Name;                                 // "name"
  TillnexPeripheralStatusENUM Status;               // "status"
  TillnexPeripheralTypeENUM Type;                   // "type"
};

}  // namespace apispec
