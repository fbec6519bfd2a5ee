// The overlay server's rules for outside input: which page origins may use
// the WebSocket and the local endpoints, how the proxy rewrites what it
// forwards, and where the injected script goes into an HTML page.
//
// Used by the overlay server (and its fuzz target). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skelda::overlay {

// Where the web map site is: scheme ("https"; "http" only for tests) and the
// host field ("webmap.example" or "127.0.0.1:8443"), from its configured URL.
struct SiteAddress {
  std::string scheme;
  std::string host;

  // Parses "https://host[:port][/]"; false for anything else.
  static bool Parse(std::string_view url, SiteAddress* out);
  // scheme + "://" + host, no trailing slash.
  std::string Origin() const { return scheme + "://" + host; }
};

// May a page of `origin` open the overlay WebSocket? Empty: yes; the web map
// site over https (exact host field, or its www. form); the shell page host
// (http or https, any port) and the shell page origin itself; http on
// localhost, 127.0.0.1 or the map window page's host with exactly the
// server's port. Nothing else.
bool AllowedOverlayOrigin(std::string_view origin, const SiteAddress& site, std::uint16_t server_port);

// May a page of `origin` read the overlay's state from another origin (the
// "/halden/state" answer names it in Access-Control-Allow-Origin)? Only the
// loopback origins AllowedOverlayOrigin accepts: the shell page, and http on
// localhost, 127.0.0.1 or the map window page's host with exactly the
// server's port. Never the web map
// site nor any other page the user's browser has open.
bool StateReaderOrigin(std::string_view origin, std::uint16_t server_port);

// May a page of `origin` post to the local endpoints (remote-ID capture,
// cookie consent)? Blank: yes; otherwise only a loopback host name
// (localhost, 127.0.0.1, ::1), whatever the scheme and port.
bool LocalOverlayOrigin(std::string_view origin);

// Does an Accept-Encoding value accept gzip?
bool AcceptsGzip(std::string_view accept_encoding);

// A Referer as the web map site should see it: a local page's address moves
// onto the site; an unusable one becomes the site's root; others stay.
std::string RewriteLocalReferer(std::string_view referer, const SiteAddress& site);

// `html` with `script` before the last "</body>", or at the end without one.
std::string InjectBeforeLastBody(std::string_view html, std::string_view script);

// Decompresses a whole gzip body (several members too) into `out`. False when
// it is not gzip, is cut short or would exceed `max_bytes`.
bool Gunzip(std::string_view compressed, std::string* out, std::size_t max_bytes);

}  // namespace skelda::overlay
