/*
 * Checks a URL before it goes to a browser. The scheme must start with a letter and hold only
 * letters, digits, '+', '-' or '.'. It must be http or https, followed by "//" and a non-empty
 * host. Each refusal is an error that gives the reason.
 */
#include "platform/opener.h"

#include <algorithm>
#include <cctype>

#include "core/strings.h"

namespace skelda::platform {

core::Status CheckBrowserURL(const std::string& url) {
  auto colon = url.find(':');
  // colon > 0 refuses ":x". A drive path such as "C:\x" passes this check but is refused below as
  // scheme "c".
  bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
                    std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                    });
  if (!has_scheme) return core::Error("refusing to open URL without a scheme: " + url);
  // Only web addresses go to the browser: any other scheme (a drive letter,
  // a registered protocol handler, file:, javascript: ...) could run something.
  std::string scheme = core::AsciiLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return core::Error("refusing to open " + scheme + " URL");
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) != 0) return core::Error("refusing to open URL without a host: " + url);
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  auto at = authority.rfind('@');
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') return core::Error("refusing to open URL without a host: " + url);
  return core::Status::Ok();
}

}  // namespace skelda::platform
