/*
 * Sends requests through libcurl after checking header text before it reaches the wire.
 * CurlDoer::Do validates every header and parses the URL into a CURLU limited to http and https.
 * It then builds the header list and runs one easy handle whose write callback collects the body
 * up to MaxBody. FetchStatus uses the same URL check but watches headers instead, aborting once a
 * final status has arrived. Both call EnsureCurlInitialised first and hold every curl object in a
 * unique_ptr, so every return path frees it.
 */
#include "apispec/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "apispec/url.h"

namespace apispec {
namespace {

// Compares ASCII letter case only, checking lengths first. The unsigned char casts keep tolower
// defined for bytes above 0x7f.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The tchar set of HTTP field names: letters, digits and these fifteen symbols. A name holding a
// blank or a colon is refused.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct BodySink {
  std::string* body;
  std::size_t max;
  bool truncated = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t length = size * count;
  // This cannot underflow, because the body only ever grows by at most room. With max 10, 8 bytes
  // held and a 5-byte chunk, room is 2: two bytes are kept, and returning 0 ends the transfer with
  // CURLE_WRITE_ERROR.
  std::size_t room = sink->max - sink->body->size();
  if (length > room) {
    sink->body->append(data, room);
    sink->truncated = true;
    return 0;  // stops the transfer
  }
  sink->body->append(data, length);
  return length;
}

// Appends one header to the list; curl drops a header written "Name:" and
// sends an empty value only when it is written "Name;".
bool appendHeader(HeaderList& list, const std::string& line) {
  // For a non-empty list, grown is the same head pointer. Releasing first therefore keeps reset
  // from freeing the list it is about to hold. On null the old list stays owned.
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

struct HeaderWatch {
  CURL* handle;
  bool complete = false;  // a final (non-1xx) status line and its headers arrived
};

// Runs once per header line, including the lines of interim 1xx answers. At the blank line ending
// "100 Continue" the code is 100 and the transfer goes on. After "404 Not Found" the code is 404,
// complete is set, and returning 0 aborts before the body.
std::size_t watchHeaders(char* data, std::size_t size, std::size_t count, void* user) {
  auto* watch = static_cast<HeaderWatch*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(watch->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      watch->complete = true;
      return 0;  // stops the transfer before the body
    }
  }
  return size * count;
}

// Checks that url parses without scheme guessing and speaks http or https.
common::Status parseHttpUrl(CURLU* url, const std::string& text) {
  // A URL that ParseUrl reads but that lacks a scheme gets the same message as an empty scheme,
  // not curl's own.
  if (auto parts = ParseUrl(text); parts && !parts->Scheme) {
    return common::Fail("unsupported protocol scheme \"\"");
  }
  // Flags 0 stop curl from guessing or adding a scheme.
  if (CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return common::Fail(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  std::string schemeText = scheme ? scheme : "";
  curl_free(scheme);
  if (schemeText != "http" && schemeText != "https") {
    return common::Fail(fmt::format("unsupported protocol scheme \"{}\"", schemeText));
  }
  return {};
}

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  // Every case-insensitive match is removed before the new pair is appended, so a replaced header
  // moves to the end of Header.
  std::erase_if(Header, [name](const auto& header) { return sameName(header.first, name); });
  Header.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Request::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : Header) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

common::Status ValidateHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return common::Fail("invalid header field name \"\"");
  for (char c : name) {
    if (!isTokenChar(c)) return common::Fail(fmt::format("invalid header field name {:?}", name));
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Refuses control bytes other than tab, and DEL. Bytes 0x80 and above pass, so UTF-8 text is
    // accepted.
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      // The value itself is never quoted: it may be a token.
      return common::Fail(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return {};
}

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

common::Result<Response> CurlDoer::Do(const Request& request) {
  const std::string shownUrl = RedactedUrl(request.Url);
  auto fail = [&](std::string_view why) {
    return common::Fail(fmt::format("{} \"{}\": {}", request.Method, shownUrl, why));
  };
  for (const auto& [name, value] : request.Header) {
    // Validation comes before any curl setup, so a header holding CR or LF fails with the method
    // and redacted URL, and nothing is sent.
    if (auto valid = ValidateHeader(name, value); !valid) return fail(valid.error().text);
  }
  EnsureCurlInitialised();

  UrlHandle url(curl_url());
  EasyHandle easy(curl_easy_init());
  if (!url || !easy) return fail("cannot set up the HTTP transfer");
  if (auto parsed = parseHttpUrl(url.get(), request.Url); !parsed) return fail(parsed.error().text);

  HeaderList headers;
  bool listOk = true;
  for (const auto& [name, value] : request.Header) {
    // An empty value is written "Name;" so that curl sends the header with nothing after its colon
    // instead of dropping it.
    listOk = listOk && appendHeader(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.Body.empty() && !request.GetHeader("Content-Type")) {
    // With POSTFIELDS, curl would otherwise add a form content type; "Content-Type:" removes it.
    listOk = listOk && appendHeader(headers, "Content-Type:");  // no form type of curl's own
  }
  // Without this, curl may send "Expect: 100-continue" for larger bodies and wait for the server
  // before sending the body.
  listOk = listOk && appendHeader(headers, "Expect:");  // send the body at once
  if (!listOk) return fail("out of memory for the request headers");

  Response response;
  BodySink sink{&response.Body, options_.MaxBody};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tillnex");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (options_.Timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout->count()));
  }
  if (request.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body holding NUL bytes go whole. curl does not copy POSTFIELDS, so
    // request.Body must stay alive until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  // A write error caused by the body cap still counts as an answer. Any other failure prefers the
  // detailed error buffer over the generic code text.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    return fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  response.BodyTruncated = sink.truncated;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.StatusCode);
  return response;
}

common::Result<long> FetchStatus(const std::string& url, std::chrono::milliseconds timeout) {
  auto fail = [&](std::string_view why) {
    return common::Fail(fmt::format("GET \"{}\": {}", RedactedUrl(url), why));
  };
  EnsureCurlInitialised();
  UrlHandle parsed(curl_url());
  EasyHandle easy(curl_easy_init());
  if (!parsed || !easy) return fail("cannot set up the HTTP transfer");
  if (auto status = parseHttpUrl(parsed.get(), url); !status) return fail(status.error().text);

  CURL* h = easy.get();
  HeaderWatch watch{h};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tillnex");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, watchHeaders);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t, std::size_t, void*) -> std::size_t {
    return 0;  // a body byte before the end of the headers cannot happen; refuse it anyway
  });

  CURLcode rc = curl_easy_perform(h);
  // The header watch decides success, not rc. The abort at the final blank line makes perform
  // return CURLE_WRITE_ERROR even though the status has arrived.
  if (!watch.complete) {
    return fail(rc != CURLE_OK && errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace apispec
