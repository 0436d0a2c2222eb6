// The client of the back-end's HTTP API: the three operations the agent uses
// (PostTillnexes, PostTillnexesToken, PostTillnexesPeripherals), their
// request builders and the request editors.
//
// The client only builds and sends requests; it hands the answer back
// undecoded, whatever its status (decode it with DecodeAnswer, wire.h).
// Callers build a client per call and drop it afterwards; a Client is not
// changed after NewClient and may be used from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apispec/http.h"
#include "apispec/records.h"
#include "common/error.h"

namespace apispec {

// Changes a prepared request (typically its headers) before it is sent. An
// error stops the chain of editors, and nothing is sent.
using RequestEditorFn = std::function<common::Status(Request& request)>;

class Client {
 public:
  // Base URL of the back-end; after NewClient it always ends in "/".
  std::string Server;
  // Sends the requests. NewClient puts a CurlDoer here when no option did;
  // that doer bounds every exchange by kDefaultTimeout and caps answer
  // bodies at CurlDoer::kDefaultMaxBody.
  std::shared_ptr<HttpRequestDoer> Doer;
  // Run on every request, in list order, before the per-call editors.
  std::vector<RequestEditorFn> RequestEditors;

  static constexpr std::chrono::seconds kDefaultTimeout{30};

  Client() = default;
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each operation builds its request from Server, runs the editors, and
  // returns the doer's answer or error unchanged. A builder or editor error is
  // returned before anything is sent.
  common::Result<Response> PostTillnexes(const PostTillnexesJSONRequestBody& body,
                                         const std::vector<RequestEditorFn>& reqEditors = {});
  common::Result<Response> PostTillnexesToken(TillnexId tillnexId,
                                              const PostTillnexesTokenJSONRequestBody& body,
                                              const std::vector<RequestEditorFn>& reqEditors = {});
  common::Result<Response> PostTillnexesPeripherals(
      TillnexId tillnexId, const PostTillnexesPeripheralsJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {});

 private:
  common::Result<Response> send(common::Result<Request> request,
                                const std::vector<RequestEditorFn>& reqEditors);
  common::Status applyEditors(Request& request, const std::vector<RequestEditorFn>& reqEditors);
};

// Configures a client under construction; an error ends the construction.
using ClientOption = std::function<common::Status(Client& client)>;

// Builds a client for the base URL server. Options run in the order given,
// seeing server unchanged; then "/" is appended unless server already ends in
// one (an empty server becomes "/", which fails when a request is sent).
common::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});

// Appends an editor to RequestEditors. Never fails.
ClientOption WithRequestEditorFn(RequestEditorFn editor);
// Replaces the request doer. Never fails.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Request builders. The first of each pair encodes the body as JSON and calls
// the second with the content type "application/json". The second resolves
// the operation's path against server (RFC 3986, section 5.2: a path prefix
// up to the server's last "/" stays, its query and fragment are dropped) and
// makes a "POST" with the given content type and body. A server URL that does
// not parse is the error.
common::Result<Request> NewPostTillnexesRequest(std::string_view server,
                                                const PostTillnexesJSONRequestBody& body);
common::Result<Request> NewPostTillnexesRequestWithBody(std::string_view server,
                                                        std::string_view contentType,
                                                        std::string body);
common::Result<Request> NewPostTillnexesTokenRequest(std::string_view server, TillnexId tillnexId,
                                                     const PostTillnexesTokenJSONRequestBody& body);
common::Result<Request> NewPostTillnexesTokenRequestWithBody(std::string_view server,
                                                             TillnexId tillnexId,
                                                             std::string_view contentType,
                                                             std::string body);
common::Result<Request> NewPostTillnexesPeripheralsRequest(
    std::string_view server, TillnexId tillnexId,
    const PostTillnexesPeripheralsJSONRequestBody& body);
common::Result<Request> NewPostTillnexesPeripheralsRequestWithBody(std::string_view server,
                                                                   TillnexId tillnexId,
                                                                   std::string_view contentType,
                                                                   std::string body);

}  // namespace apispec
