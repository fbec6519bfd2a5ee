// Small helpers over net::HttpClient shared by the updater's requests: a body
// read with a hard cap, and redirect rules. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"

namespace skelda::updater {

struct CappedResponse {
  net::HttpClientResponse response;  // its body is empty for 2xx answers: see `body`
  std::string body;                  // at most `cap` bytes
  bool oversized = false;            // the answer had more than `cap` bytes
};

// Sends `request` and keeps at most `cap` bytes of a 2xx body (other answers
// keep theirs in `response.body`, capped the same way).
core::Result<CappedResponse> FetchCapped(net::HttpClientRequest request, std::size_t cap,
                                         const std::shared_ptr<core::Context>& ctx);

// Redirects keep the first request's scheme and host, at most ten requests in all.
std::function<core::Result<net::RedirectDecision>(const net::RedirectInfo&)> SameOriginRedirect(
    const std::string& first_url);

}  // namespace skelda::updater
