// HttpClient: the one outbound HTTP client of the system (libcurl behind this header).
//
// Every call to an outside service (TarkovTracker, the release host, the
// notices document, the party services' HTTP side) goes through Do. A request
// carries its own overall time-out, response size cap and redirect policy.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy, as
// libcurl reads them); TLS peers are checked against the system CA store, or
// against the bundle named by SSL_CERT_FILE (and the folder SSL_CERT_DIR) when set.
// Only http and https URLs are followed, also across redirects.
//
// Do is thread-safe and blocking; each call uses its own connection state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace skelda::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// What a redirect hook is told before a redirect is followed.
struct RedirectInfo {
  int status = 0;             // 301, 302, 303, 307 or 308
  std::string from_url;       // the URL that answered with the redirect
  std::string to_url;         // the absolute URL it points to
  int redirects_followed = 0; // redirects already followed before this one
};

enum class RedirectDecision {
  kFollow,       // request `to_url`
  kStop,         // answer the redirect response itself
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;

  // Whole exchange, from connecting to the last body byte.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // A larger (decoded) body fails the request.
  std::size_t max_response_bytes = 16u << 20;

  // At most this many redirects are followed; 0 answers the first redirect
  // response as it is. A further redirect fails the request.
  int max_redirects = 10;
  // Asked before each redirect; an error ends the request with that error.
  // Without a hook every redirect (up to max_redirects) is followed.
  std::function<core::Result<RedirectDecision>(const RedirectInfo&)> redirect_hook;
  // When set, the body of a 2xx response is handed here chunk by chunk as it
  // arrives instead of being kept in the response (max_response_bytes then
  // applies only to other responses). Answering false stops the transfer,
  // which fails with "response body refused by the receiver".
  std::function<bool(std::string_view chunk)> body_sink;

  // When true the client asks for every coding it can decode and answers the
  // decoded body; when false the request's own Accept-Encoding goes out as
  // given and the body comes back exactly as the peer sent it.
  bool decode_content = true;
};

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased, in the order received (last response only)
  std::string body;
  std::string url;      // the URL that gave this response (after redirects)

  // The first value of the header, or empty. `name` in lower case.
  std::string Header(const std::string& name) const;
};

// Sends `request` and answers the final response, whatever its status.
// Transport failures, time-outs, cancellation through `ctx` and an oversized
// body answer an Error. On a redirect to another host, the Authorization and
// Cookie headers are not sent on; 301, 302 and 303 turn a POST into a GET
// without a body (303 every method but HEAD), 307 and 308 repeat the request.
core::Result<HttpClientResponse> Do(const HttpClientRequest& request,
                                    const std::shared_ptr<core::Context>& ctx = nullptr);

// Callbacks of a streamed exchange. on_head is called once, with the final
// response's status and headers (names lower-cased), before the first piece
// of the body; on_body with each piece as it arrives. Either answering false
// ends the exchange with an error.
struct HttpStreamHandlers {
  std::function<bool(int status, const HttpHeaders& headers)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};

// Sends `request` and hands the response to `handlers` while it arrives, so a
// body of any size passes through in small pieces (max_response_bytes does
// not apply). Redirects are never followed: a redirect is answered as it is.
// Answers an error for transport failures, time-outs, cancellation and a
// handler that stopped the exchange; on_head may have run by then.
core::Status DoStreaming(const HttpClientRequest& request, const HttpStreamHandlers& handlers,
                         const std::shared_ptr<core::Context>& ctx = nullptr);

}  // namespace skelda::net
