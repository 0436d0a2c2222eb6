// JSON on the wire: request bodies out, answer bodies in.
#pragma once

#include <string>
#include <string_view>

#include "apispec/http.h"
#include "apispec/records.h"
#include "common/error.h"

namespace apispec {

// Compact JSON, keys in member order (a dictionary's keys sorted). Strings are
// UTF-8; every byte that is not part of valid UTF-8 becomes \ufffd, and "<",
// ">", "&", U+2028 and U+2029 are written as \u escapes. Cannot fail.
std::string EncodeJSON(const PostTillnexesJSONRequestBody& body);
std::string EncodeJSON(const PostTillnexesTokenJSONRequestBody& body);
std::string EncodeJSON(const PostTillnexesPeripheralsJSONRequestBody& body);

// Appends text as a JSON string literal, quotes included, escaped as above.
void AppendJSONString(std::string& out, std::string_view text);

// Reads an answer body into a record, whatever the HTTP status:
// - only the first JSON value is read; what follows it is ignored;
// - a key matches a field exactly or, failing that, ignoring ASCII letter
//   case; unknown keys are ignored; of repeated keys the last one counts;
// - null or an absent key leaves the field as it was (empty, zero, none);
//   a body that is only null leaves the whole record as it was;
// - text fields take only strings, integer fields only integers written
//   without fraction or exponent within 64 signed bits;
// - in strings, every byte that is not part of valid UTF-8 (and every \u
//   escape of a surrogate without its partner) reads as U+FFFD;
// - a value under a key the record does not have is checked for its syntax
//   only: whatever text or number it holds, however large, is no error.
// An empty body, one that is not JSON, a top-level value other than an object
// or null, or a field's value of the wrong type is an error; callers must not
// use the record then. Error texts never quote the body. A body the doer had
// to cut short (Response::BodyTruncated) is an error unless the first value
// ended within what arrived.
common::Status DecodeAnswer(const Response& response, TillnexAutoRegisterResponse& record);
common::Status DecodeAnswer(const Response& response, TillnexTokenResponse& record);
common::Status DecodeAnswer(const Response& response, TillnexPeripheralResponse& record);

}  // namespace apispec
