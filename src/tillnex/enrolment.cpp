#include "tillnex/enrolment.h"

#include <cstdio>
#include <cstdlib>

#include "apispec/client.h"
#include "apispec/http.h"
#include "apispec/wire.h"
#include "common/log.h"

namespace tillnex {
namespace {

common::Result<apispec::Client> newClient(const Config& snapshot) {
  auto doer = std::make_shared<apispec::CurlDoer>(apispec::CurlDoer::Options{.Timeout = kPostTimeout});
  return apispec::NewClient(snapshot.CoreApiUrl, {apispec::WithHTTPClient(std::move(doer))});
}

common::Result<apispec::TillnexTokenResponse> askForToken(const Config& snapshot) {
  auto client = newClient(snapshot);
  if (!client) return std::unexpected(client.error());
  auto response = client->PostTillnexesToken(snapshot.TillnexId, {.DeviceIdentifier = snapshot.Identifier});
  if (!response) return std::unexpected(response.error());
  apispec::TillnexTokenResponse record;
  if (auto read = apispec::DecodeAnswer(*response, record); !read) {
    return std::unexpected(read.error());
  }
  return record;
}

// Ends the process the way a fatal start-up failure does. std::exit would run
// static destructors and atexit handlers while other threads (broker
// supervisors, the hot-plug reader) still use what they tear down; so the
// streams are flushed by hand and the process ends at once.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

bool CanPhoneHome(const Config& snapshot) {
  return apispec::FetchStatus(snapshot.CoreApiUrl, kPhoneHomeTimeout).has_value();
}

common::Result<apispec::TillnexAutoRegisterResponse> RegisterTillnex(const Config& snapshot) {
  auto client = newClient(snapshot);
  if (!client) {
    logging::Print(client.error().text);
    return std::unexpected(client.error());
  }
  auto response = client->PostTillnexes({});
  if (!response) {
    logging::Print(response.error().text);
    return std::unexpected(response.error());
  }
  apispec::TillnexAutoRegisterResponse record;
  if (auto read = apispec::DecodeAnswer(*response, record); !read) {
    logging::Print(read.error().text);
    return std::unexpected(read.error());
  }
  return record;
}

common::Result<std::string> PollingConnectionString(const Config& snapshot) {
  auto record = askForToken(snapshot);
  if (!record) return std::unexpected(record.error());
  if (record->ConnectionString.empty()) {
    return common::Fail("no connection string found, continuing polling");
  }
  return record->ConnectionString;
}

std::string TillnexToken(const Config& snapshot) {
  auto record = askForToken(snapshot);
  if (!record) {
    logging::Print(record.error().text);
    endProcess();
  }
  return record->TillnexToken;
}

}  // namespace tillnex
