/*
 * Helpers for requests made while updating: FetchCapped gathers a response body through a sink
 * that stops at a byte cap, and SameOriginRedirect builds a redirect rule that follows a redirect
 * only when it keeps the first URL's scheme, host and port.
 */
#include "updater/http_fetch.h"

#include <boost/url/parse.hpp>

#include "core/strings.h"

namespace skelda::updater {

core::Result<CappedResponse> FetchCapped(net::HttpClientRequest request, std::size_t cap,
                                         const std::shared_ptr<core::Context>& ctx) {
  CappedResponse out;
  request.max_response_bytes = cap;
  request.body_sink = [&out, cap](std::string_view chunk) {
    // A chunk that would pass the cap is not appended and the sink returns false, so body never
    // holds more than cap bytes.
    if (out.body.size() + chunk.size() > cap) {
      out.oversized = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto response = net::Do(request, ctx);
  if (!response.ok()) {
    // An oversized body comes back as a success with oversized set, although Do failed.
    if (out.oversized) return out;  // the caller words the failure
    return response.error();
  }
  out.response = std::move(response).value();
  // For a status outside 200 to 299 the body is taken from response.body instead of what the sink
  // gathered.
  if (out.response.status < 200 || out.response.status >= 300) out.body = out.response.body;
  return out;
}

std::function<core::Result<net::RedirectDecision>(const net::RedirectInfo&)> SameOriginRedirect(
    const std::string& first_url) {
  return [first_url](const net::RedirectInfo& info) -> core::Result<net::RedirectDecision> {
    // redirects_followed counts the redirects already taken, so with 9 followed (9 + 1 >= 10) the
    // tenth is refused.
    if (info.redirects_followed + 1 >= 10) return core::Error("release API stopped after 10 redirects");
    auto first = boost::urls::parse_uri(first_url);
    auto next = boost::urls::parse_uri(info.to_url);
    // The scheme is compared without regard to case, host and port as encoded text; a URL on
    // either side that does not parse also counts as a change of origin. Paths may differ.
    if (!first || !next || core::AsciiLower(first->scheme()) != core::AsciiLower(next->scheme()) ||
        first->encoded_host_and_port() != next->encoded_host_and_port()) {
      return core::Error("release API redirect changed origin");
    }
    return net::RedirectDecision::kFollow;
  };
}

}  // namespace skelda::updater
