// Opening a URL in the user's default browser (xdg-open on Linux, the shell
// on Windows).
//
// Refuses URLs that could run code or read local files: a missing scheme,
// javascript:, data:, file: and ftp:, and http(s) URLs without a host. The
// URL is handed to the opener as one argument, never through a command
// interpreter. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace skelda::platform {

// Fails, without opening anything, when the URL is refused.
core::Status CheckBrowserURL(const std::string& url);
// Checks the URL, then starts the opener without waiting for it.
core::Status OpenBrowserURL(const std::string& url);

}  // namespace skelda::platform
