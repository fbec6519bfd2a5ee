/*
 * Runs blocking HTTP exchanges over libcurl's easy interface. Do loops over hops: each hop is one
 * Perform call with libcurl's own redirect following turned off. Between hops, Do decides whether
 * to follow a redirect, drops credentials when the origin changes and rewrites the method. Perform
 * builds a fresh handle per hop and shares a Transfer with the header, body and progress
 * callbacks, whose flags turn a failed libcurl result into a specific error. DoStreaming makes a
 * single Perform call with stream handlers, and every hop of a Do call shares one deadline fixed
 * before the first.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/strings.h"

namespace skelda::net {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Runs libcurl's process-wide setup exactly once, on whichever thread sends the first request,
// before any easy handle is created.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Per-hop state shared with libcurl's callbacks.
struct Transfer {
  std::string body;
  HttpHeaders headers;
  std::size_t max_bytes = 0;
  bool too_large = false;
  int status = 0;  // from the status line, before the body arrives
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_refused = false;
  const core::Context* ctx = nullptr;
  // Streaming: the body goes to these instead of `body`.
  CURL* easy = nullptr;
  const HttpStreamHandlers* stream = nullptr;
  bool head_delivered = false;
  bool stopped_by_handler = false;

  // Calls on_head at most once, taking the status from libcurl rather than from `status`; later
  // calls answer true without calling it again.
  bool DeliverHead() {
    if (head_delivered) return true;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (stream->on_head && !stream->on_head(static_cast<int>(status), headers)) {
      stopped_by_handler = true;
      return false;
    }
    return true;
  }
};

// Streaming wins over body_sink, and body_sink over keeping the body; answering fewer bytes than
// given (0) makes libcurl abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->stream != nullptr) {
    if (!transfer->DeliverHead()) return 0;
    if (transfer->stream->on_body && !transfer->stream->on_body(std::string_view(data, bytes))) {
      transfer->stopped_by_handler = true;
      return 0;
    }
    return bytes;
  }
  // Only a 2xx body goes to the sink, judged by the status OnHeader parsed; an error page is kept
  // in `body` under the size cap.
  if (transfer->sink != nullptr && *transfer->sink && transfer->status >= 200 && transfer->status < 300) {
    if ((*transfer->sink)(std::string_view(data, bytes))) return bytes;
    transfer->sink_refused = true;
    return 0;
  }
  // With the 16 MiB default (16777216), holding 16777200 bytes and receiving 100 more gives
  // 16777300, which exceeds the cap, so the body is rejected rather than cut short.
  if (transfer->body.size() + bytes > transfer->max_bytes) {
    transfer->too_large = true;
    return 0;  // makes libcurl fail the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // For "HTTP/1.1 404 Not Found" the first space is at 8, so substr(9, 3) is "404" and the status
  // becomes 404; a line without a space gives 0.
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();  // a new response (after 100 Continue, for instance)
    auto space = line.find(' ');
    transfer->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return bytes;
  }
  // Lines without a colon, such as the blank line ending the headers, are skipped; names are
  // trimmed and lower-cased so Header can match them exactly.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->headers.emplace_back(core::AsciiLower(core::TrimSpace(line.substr(0, colon))),
                                   std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return bytes;
}

// A nonzero answer aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which Perform reports as
// "request cancelled", so cancellation is noticed mid-transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->ctx != nullptr && transfer->ctx->Cancelled() ? 1 : 0;
}

// Scheme, host and port of `url`, for deciding whether a redirect leaves the origin.
std::optional<std::string> Origin(const std::string& url) {
  // Any URL libcurl cannot parse gives nullopt, which Do treats as a change of origin.
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string origin;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(handle.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
    origin += core::AsciiLower(value);
    origin += '|';
    curl_free(value);
  }
  return origin;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
};

// Sends one request without following redirects; the Location target, if any, is written to
// `redirect_url` for the caller to decide on.
core::Result<HttpClientResponse> Perform(const Hop& hop, const HttpClientRequest& request,
                                         SteadyTime deadline, const core::Context* ctx,
                                         std::string* redirect_url,
                                         const HttpStreamHandlers* stream = nullptr) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::Error("could not create an HTTP transfer");
  CURL* h = easy.get();

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // When earlier hops used up the shared deadline, fails before connecting; the message names the
  // whole time-out, not the remainder.
  if (remaining.count() <= 0) {
    return core::Error(fmt::format("request timed out after {}ms", request.timeout.count()));
  }

  Transfer transfer;
  transfer.max_bytes = request.max_response_bytes;
  transfer.ctx = ctx;
  transfer.sink = &request.body_sink;
  transfer.easy = h;
  transfer.stream = stream;
  char error_text[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  // curl_slist_append answers the list's head, so the old pointer is released before reset to
  // avoid freeing the list still in use; on failure the header is dropped and the list kept.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next != nullptr) {
      header_list.release();
      header_list.reset(next);
    }
  };
  for (const auto& [name, value] : hop.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip for larger bodies

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects stay with Do; libcurl still reports where a redirect points through
  // CURLINFO_REDIRECT_URL.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Each hop gets only the time left until the deadline, and the connect limit never exceeds it.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(remaining, request.connect_timeout).count()));
  // An empty string asks libcurl to offer every encoding it supports and to decode the body.
  if (request.decode_content) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // On Windows the system's certificate store; elsewhere libcurl's own default is the system store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
  }
  if (const char* ca_dir = std::getenv("SSL_CERT_DIR"); ca_dir != nullptr && *ca_dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir);
  }

  // A POST always sends its body, even an empty one; another method sends a body only when it has
  // one, so a PUT with no body sends none.
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.method == "POST" || !hop.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  CURLcode code = curl_easy_perform(h);
  // Both a refused sink and an oversized body come from OnBody answering 0, so their flags are
  // checked before the generic libcurl error text.
  if (code != CURLE_OK) {
    if (transfer.sink_refused) return core::Error("response body refused by the receiver");
    if (transfer.too_large) {
      return core::Error(fmt::format("response body larger than {} bytes", request.max_response_bytes));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return core::Error("request cancelled");
    if (transfer.stopped_by_handler) return core::Error("response stopped by its receiver");
    return core::Error(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  }

  // A response without a body never reaches OnBody, so its head is delivered here.
  if (stream != nullptr && !transfer.DeliverHead()) return core::Error("response stopped by its receiver");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    *redirect_url = location;
  }

  HttpClientResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  response.url = hop.url;
  return response;
}

}  // namespace

// A single hop: a redirect's target is discarded and the redirect response itself is what the
// handlers receive.
core::Status DoStreaming(const HttpClientRequest& request, const HttpStreamHandlers& handlers,
                         const std::shared_ptr<core::Context>& ctx) {
  GlobalInitOnce();
  if (ctx && ctx->Cancelled()) return core::Error("request cancelled");
  const SteadyTime deadline = std::chrono::steady_clock::now() + request.timeout;
  Hop hop{request.method, request.url, request.headers, request.body};
  std::string ignored_redirect;
  auto response = Perform(hop, request, deadline, ctx.get(), &ignored_redirect, &handlers);
  if (!response.ok()) return response.error();
  return core::Status::Ok();
}

// Linear scan with an exact match, so `name` must be lower case; the first of repeated headers
// wins.
std::string HttpClientResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

core::Result<HttpClientResponse> Do(const HttpClientRequest& request,
                                    const std::shared_ptr<core::Context>& ctx) {
  GlobalInitOnce();
  const SteadyTime deadline = std::chrono::steady_clock::now() + request.timeout;
  Hop hop{request.method, request.url, request.headers, request.body};
  int followed = 0;
  for (;;) {
    if (ctx && ctx->Cancelled()) return core::Error("request cancelled");
    std::string next_url;
    auto response = Perform(hop, request, deadline, ctx.get(), &next_url);
    if (!response.ok()) return response.error();
    // A redirect status without a Location is answered as an ordinary response.
    if (!IsRedirect(response->status) || next_url.empty()) return response;
    if (request.max_redirects == 0) return response;
    // With max_redirects 2, the third redirect response fails the request instead of being
    // followed.
    if (followed >= request.max_redirects) {
      return core::Error(fmt::format("stopped after {} redirects", request.max_redirects));
    }
    if (request.redirect_hook) {
      RedirectInfo info{response->status, hop.url, next_url, followed};
      auto decision = request.redirect_hook(info);
      if (!decision.ok()) return decision.error();
      if (*decision == RedirectDecision::kStop) return response;
    }

    // The next hop: credentials stay with their origin; the method follows the status.
    auto from = Origin(hop.url);
    auto to = Origin(next_url);
    if (!from || !to || *from != *to) {
      std::erase_if(hop.headers, [](const auto& header) {
        auto name = core::AsciiLower(header.first);
        return name == "authorization" || name == "cookie";
      });
    }
    const int status = response->status;
    // A 303 on PUT becomes a bodiless GET, while a 302 on PUT keeps PUT and its body; 307 and 308
    // change nothing.
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& header) {
        auto name = core::AsciiLower(header.first);
        return name == "content-type" || name == "content-length";
      });
    }
    hop.url = std::move(next_url);
    ++followed;
  }
}

}  // namespace skelda::net
