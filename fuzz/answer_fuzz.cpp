// Back-end answer bodies read into each of the three answer records, whole
// and as a body the HTTP doer had to cut short.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apispec/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  apispec::Response response;
  response.StatusCode = 200;
  response.Body.assign(reinterpret_cast<const char*>(data), size);
  for (bool truncated : {false, true}) {
    response.BodyTruncated = truncated;
    apispec::TillnexAutoRegisterResponse registered;
    (void)apispec::DecodeAnswer(response, registered);
    apispec::TillnexTokenResponse token;
    (void)apispec::DecodeAnswer(response, token);
    apispec::TillnexPeripheralResponse peripheral;
    (void)apispec::DecodeAnswer(response, peripheral);
  }
  return 0;
}
