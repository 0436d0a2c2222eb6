// The box's calls to the back-end during enrolment: reachability,
// auto-registration, the wait for the broker connection string, and the token.
//
// Each call takes a snapshot of the configuration (copied by the caller under
// its lock), reads only that copy, builds its own client, makes one request
// and keeps nothing. None changes the configuration; the caller decides what
// to store. The four POST calls give up after kPostTimeout, so a silent
// back-end cannot freeze the state loop. Answers are judged by their body
// alone (apispec::DecodeAnswer); the HTTP status is not looked at.
#pragma once

#include <chrono>
#include <string>

#include "apispec/records.h"
#include "common/error.h"
#include "tillnex/config.h"

namespace tillnex {

inline constexpr std::chrono::seconds kPhoneHomeTimeout{5};
inline constexpr std::chrono::seconds kPostTimeout{30};

// Whether CoreApiUrl answers at all: a plain "GET" of the URL exactly as
// configured; true as soon as an answer's headers arrived, whatever its status
// (a 404 or 500 counts). False on any error, an empty or scheme-less URL, or
// no answer within kPhoneHomeTimeout. Logs nothing.
bool CanPhoneHome(const Config& snapshot);

// Auto-registers the box (PostTillnexes with "{}"). Fields of the record may
// be empty or zero on success. A send or read failure is logged as one line
// and returned.
common::Result<apispec::TillnexAutoRegisterResponse> RegisterTillnex(const Config& snapshot);

// Asks for the box's token answer (PostTillnexesToken for TillnexId with
// Identifier) and returns its connection string. An answer without one (e.g.
// {"error":"authorization_pending"}) is the error "no connection string found,
// continuing polling". Logs nothing.
common::Result<std::string> PollingConnectionString(const Config& snapshot);

// Fetches the box's bearer token (the same request as PollingConnectionString)
// and returns it unchanged, possibly empty. A send failure or an unreadable
// answer logs the error's text as one line and ends the process at once with
// exit status 1, without running exit handlers or destructors (other threads
// may still be using them). The token is never logged.
std::string TillnexToken(const Config& snapshot);

}  // namespace tillnex
