/*
 * Checks and rewrites the HTTP values the overlay server receives, parsing URLs with Boost.URL and
 * gzip bodies with zlib. Origins are sorted into site, shell page and loopback cases by scheme and
 * host. StateReaderOrigin reuses AllowedOverlayOrigin with an empty SiteAddress, so the site case
 * cannot match. Accept-Encoding is split on commas and semicolons and weighed by its q parameters.
 * Loopback Referers are moved onto the site origin.
 */
#include "overlay/rules.h"

#include <boost/url/parse.hpp>
#include <zlib.h>

#include <charconv>
#include <string>
#include <vector>

#include "core/strings.h"
#include "shell/page_origin.h"

namespace skelda::overlay {

namespace {

// The host name without port and without the brackets of an IPv6 address.
std::string HostName(const boost::urls::url_view& url) {
  std::string host(url.encoded_host());
  // encoded_host keeps the brackets of an IPv6 literal, so "[::1]" becomes "::1", the form the
  // loopback checks compare against.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    // Empty parts are kept, and empty text gives one empty part, so the result is never empty;
    // "a,,b" gives a, an empty part, then b.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// An entry of Accept-Encoding is acceptable unless a parameter "q=" says <= 0.
bool EntryAcceptable(const std::vector<std::string_view>& pieces) {
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string parameter = core::AsciiLower(core::TrimSpace(pieces[i]));
    if (!parameter.starts_with("q=")) continue;
    const std::string_view number = std::string_view(parameter).substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    if (ec != std::errc() || end != number.data() + number.size()) continue;  // unparsable q: ignored
    // Parameters are lowercased first, so "Q=0" also refuses the entry, while "q=0.5" keeps it.
    if (q <= 0) return false;
  }
  return true;
}

}  // namespace

bool SiteAddress::Parse(std::string_view url, SiteAddress* out) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const std::string scheme = core::AsciiLower(parsed->scheme());
  if ((scheme != "https" && scheme != "http") || parsed->encoded_host().empty() || parsed->has_userinfo() ||
      parsed->has_query() || parsed->has_fragment()) {
    return false;
  }
  if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") return false;
  out->scheme = scheme;
  out->host = std::string(parsed->encoded_host_and_port());
  return true;
}

bool AllowedOverlayOrigin(std::string_view origin, const SiteAddress& site, std::uint16_t server_port) {
  if (origin.empty()) return true;
  if (origin == shell::kPageOrigin) return true;
  auto parsed = boost::urls::parse_uri_reference(origin);
  if (!parsed || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
  const std::string scheme = core::AsciiLower(parsed->scheme());
  const std::string host_field(parsed->encoded_host_and_port());
  // The site.host test keeps an empty SiteAddress from matching anything in this branch.
  if (scheme == "https" && !site.host.empty() && (host_field == site.host || host_field == "www." + site.host)) {
    return true;
  }
  const std::string host = HostName(*parsed);
  if ((scheme == "http" || scheme == "https") && host == shell::kPageHost) return true;
  if (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == shell::kMapWindowPageHost) &&
      parsed->has_port() &&
      parsed->port() == std::to_string(server_port)) {
    return true;
  }
  return false;
}

bool StateReaderOrigin(std::string_view origin, std::uint16_t server_port) {
  return !origin.empty() && AllowedOverlayOrigin(origin, SiteAddress{}, server_port);
}

bool LocalOverlayOrigin(std::string_view origin) {
  const std::string_view trimmed = core::TrimSpace(origin);
  if (trimmed.empty()) return true;
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed || parsed->encoded_host().empty()) return false;
  const std::string host = core::AsciiLower(HostName(*parsed));
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

bool AcceptsGzip(std::string_view accept_encoding) {
  if (core::TrimSpace(accept_encoding).empty()) return false;
  bool star_acceptable = false;
  for (std::string_view entry : Split(accept_encoding, ',')) {
    const auto pieces = Split(entry, ';');
    const std::string coding = core::AsciiLower(core::TrimSpace(pieces[0]));
    // The first gzip entry decides at once; "*" counts only when no gzip entry appears. So
    // "gzip;q=0, *" is refused and "br, *;q=0.1" is accepted.
    if (coding == "gzip") return EntryAcceptable(pieces);
    if (coding == "*" && EntryAcceptable(pieces)) star_acceptable = true;
  }
  return star_acceptable;
}

std::string RewriteLocalReferer(std::string_view referer, const SiteAddress& site) {
  auto parsed = boost::urls::parse_uri_reference(referer);
  if (!parsed || parsed->encoded_host().empty()) return site.Origin() + "/";
  const std::string host = core::AsciiLower(HostName(*parsed));
  if (host != "localhost" && host != "127.0.0.1" && host != "::1") return std::string(referer);
  std::string rewritten = site.Origin();
  rewritten += parsed->encoded_path();
  if (parsed->has_query()) rewritten += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) rewritten += "#" + std::string(parsed->encoded_fragment());
  return rewritten;
}

std::string InjectBeforeLastBody(std::string_view html, std::string_view script) {
  const auto at = html.rfind("</body>");
  std::string out;
  out.reserve(html.size() + script.size());
  if (at == std::string_view::npos) {
    out.append(html).append(script);
  } else {
    out.append(html.substr(0, at)).append(script).append(html.substr(at));
  }
  return out;
}

bool Gunzip(std::string_view compressed, std::string* out, std::size_t max_bytes) {
  out->clear();
  z_stream stream{};
  // Adding 16 to the window bits makes zlib decode the gzip wrapper instead of raw zlib data.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  char buffer[16384];
  int result = Z_OK;
  bool ok = true;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      ok = false;
      break;
    }
    out->append(buffer, sizeof buffer - stream.avail_out);
    // The limit is checked after each append, so on failure `out` may hold up to one buffer past
    // max_bytes.
    if (out->size() > max_bytes) {
      ok = false;
      break;
    }
    if (result == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Input left after a member's end is decoded as the next member.
      inflateReset(&stream);  // another gzip member follows
      continue;
    }
    // All input used while the buffer still has room means the stream ended before its end marker.
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      ok = false;  // cut short
      break;
    }
  }
  inflateEnd(&stream);
  return ok;
}

}  // namespace skelda::overlay
