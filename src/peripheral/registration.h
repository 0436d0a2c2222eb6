// Registration of a peripheral with the back-end: the client that carries the
// box's bearer token. Peripheral::RegisterDevice (peripheral.h) uses it.
#pragma once

#include <string>

#include "apispec/client.h"
#include "common/error.h"

namespace peripheral {

// The value of the "Authorization" header for a token: "Bearer " and the token
// exactly as stored (an empty token gives "Bearer ").
std::string BearerValue(const std::string& token);

// A client for baseUrl with one request editor, which sets "Authorization" to
// BearerValue(token), replacing any earlier value. Never fails; the Result is
// kept for symmetry with apispec::NewClient. A token holding a line break
// makes every send fail before anything reaches the network.
common::Result<apispec::Client> NewClient(const std::string& baseUrl, const std::string& token);

// The back-end's type value for a kind word: "cash_drawer" -> "CASH_DRAWER",
// "receipt_printer" -> "RECEIPT_PRINTER", "regular_printer" ->
// "REGULAR_PRINTER", "barcode_printer" -> "BARCODE_PRINTER", compared exactly;
// every other word, the empty one included, -> "unknown_type".
apispec::TillnexPeripheralTypeENUM PeripheralType(const std::string& typeIndicator);

}  // namespace peripheral
