/*
 * Builds the back-end's three POST requests and sends them through a Client. Each JSON builder
 * encodes its body and passes it to its WithBody twin, which calls newPost to resolve the
 * operation path against the server URL and set method, body and Content-Type. A Client operation
 * hands the built request, or the builder's error, to send. send runs the client-wide editors,
 * then the per-call ones, and finally calls Doer. NewClient runs its options before it adds the
 * trailing "/" and, when no doer was set, a CurlDoer.
 */
#include "apispec/client.h"

#include <fmt/format.h>

#include <utility>

#include "apispec/url.h"
#include "apispec/wire.h"

namespace apispec {
namespace {

// The content type every JSON builder passes on; the WithBody builders accept whatever type their
// caller names.
constexpr std::string_view kJsonContentType = "application/json";

// The path parameter in the "simple" style: the decimal text, which needs no
// percent escapes (digits and "-" only).
std::string pathParameter(TillnexId id) { return fmt::format("{}", id); }

// Shared by the three WithBody builders. A server that ParseUrl rejects returns its error before
// any request is built, and the body is moved into the request.
common::Result<Request> newPost(std::string_view server, const std::string& operationPath,
                                std::string_view contentType, std::string body) {
  auto base = ParseUrl(server);
  if (!base) return std::unexpected(base.error());
  // The path is made relative ("./tillnexes/42") so that it is resolved
  // below the server's path rather than replacing it.
  std::string relative = operationPath.starts_with("/") ? "." + operationPath : operationPath;
  Request request;
  request.Method = "POST";
  // ResolvePath merges the relative path onto the server's path. A server path "/v1/" with
  // "./tillnexes/42" gives "/v1/tillnexes/42", while "/v1" without the trailing slash would give
  // "/tillnexes/42". This is why NewClient appends "/".
  request.Url = Recompose(ResolvePath(*base, relative));
  request.Body = std::move(body);
  // The content type is taken as given; CurlDoer checks it with ValidateHeader only when the
  // request is sent.
  request.SetHeader("Content-Type", std::string(contentType));
  return request;
}

}  // namespace

common::Result<Request> NewPostTillnexesRequestWithBody(std::string_view server,
                                                        std::string_view contentType,
                                                        std::string body) {
  return newPost(server, "/tillnexes", contentType, std::move(body));
}

common::Result<Request> NewPostTillnexesRequest(std::string_view server,
                                                const PostTillnexesJSONRequestBody& body) {
  return NewPostTillnexesRequestWithBody(server, kJsonContentType, EncodeJSON(body));
}

common::Result<Request> NewPostTillnexesTokenRequestWithBody(std::string_view server,
                                                             TillnexId tillnexId,
                                                             std::string_view contentType,
                                                             std::string body) {
  // The id becomes one path segment, so id 42 gives "/tillnexes/42".
  return newPost(server, fmt::format("/tillnexes/{}", pathParameter(tillnexId)), contentType,
                 std::move(body));
}

common::Result<Request> NewPostTillnexesTokenRequest(std::string_view server, TillnexId tillnexId,
                                                     const PostTillnexesTokenJSONRequestBody& body) {
  return NewPostTillnexesTokenRequestWithBody(server, tillnexId, kJsonContentType,
                                              EncodeJSON(body));
}

common::Result<Request> NewPostTillnexesPeripheralsRequestWithBody(std::string_view server,
                                                                   TillnexId tillnexId,
                                                                   std::string_view contentType,
                                                                   std::string body) {
  return newPost(server, fmt::format("/tillnexes/{}/peripherals", pathParameter(tillnexId)),
                 contentType, std::move(body));
}

common::Result<Request> NewPostTillnexesPeripheralsRequest(
    std::string_view server, TillnexId tillnexId,
    const PostTillnexesPeripheralsJSONRequestBody& body) {
  return NewPostTillnexesPeripheralsRequestWithBody(server, tillnexId, kJsonContentType,
                                                    EncodeJSON(body));
}

// Each option sees a client with only Server set. The first failing option ends construction, and
// its error is returned.
common::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client client;
  client.Server = std::move(server);
  for (const ClientOption& option : options) {
    if (auto status = option(client); !status) return std::unexpected(status.error());
  }
  // This runs after the options, so each option sees the server exactly as given.
  if (!client.Server.ends_with("/")) client.Server += "/";
  // This also covers an option that set Doer to null; that doer is replaced by the default.
  if (!client.Doer) {
    client.Doer = std::make_shared<CurlDoer>(CurlDoer::Options{.Timeout = Client::kDefaultTimeout});
  }
  return client;
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](Client& client) -> common::Status {
    client.RequestEditors.push_back(editor);
    return {};
  };
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& client) -> common::Status {
    client.Doer = doer;
    return {};
  };
}

common::Status Client::applyEditors(Request& request,
                                    const std::vector<RequestEditorFn>& reqEditors) {
  // Client-wide editors run first, so a per-call editor sees their headers and may overwrite them.
  // The first failing editor ends the chain, and its status is returned.
  for (const auto& editor : RequestEditors) {
    if (auto status = editor(request); !status) return status;
  }
  for (const auto& editor : reqEditors) {
    if (auto status = editor(request); !status) return status;
  }
  return {};
}

common::Result<Response> Client::send(common::Result<Request> request,
                                      const std::vector<RequestEditorFn>& reqEditors) {
  // A builder error, such as a Server that does not parse, is passed on before any editor runs.
  if (!request) return std::unexpected(request.error());
  if (auto status = applyEditors(*request, reqEditors); !status) {
    return std::unexpected(status.error());
  }
  // Doer must be non-null here; NewClient ensures this for the clients it builds.
  return Doer->Do(*request);
}

common::Result<Response> Client::PostTillnexes(const PostTillnexesJSONRequestBody& body,
                                               const std::vector<RequestEditorFn>& reqEditors) {
  return send(NewPostTillnexesRequest(Server, body), reqEditors);
}

common::Result<Response> Client::PostTillnexesToken(TillnexId tillnexId,
                                                    const PostTillnexesTokenJSONRequestBody& body,
                                                    const std::vector<RequestEditorFn>& reqEditors) {
  return send(NewPostTillnexesTokenRequest(Server, tillnexId, body), reqEditors);
}

common::Result<Response> Client::PostTillnexesPeripherals(
    TillnexId tillnexId, const PostTillnexesPeripheralsJSONRequestBody& body,
    const std::vector<RequestEditorFn>& reqEditors) {
  return send(NewPostTillnexesPeripheralsRequest(Server, tillnexId, body), reqEditors);
}

}  // namespace apispec
