// Opening a URL in the user's default browser and a folder in the file
// manager (xdg-open on Linux; the shell and Explorer on Windows).
//
// Refuses URLs that could run code or read local files: a missing scheme,
// javascript:, data:, file: and ftp:, and http(s) URLs without a host. The
// URL or folder is handed to the opener as one argument, never through a
// command interpreter, and the opener is not waited for. Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace skelda::platform {

// Fails, without opening anything, when the URL is refused.
core::Status CheckBrowserURL(const std::string& url);
// Checks the URL, then starts the opener without waiting for it.
core::Status OpenBrowserURL(const std::string& url);
// Opens an existing folder in the file manager; fails with "the folder does
// not exist or cannot be accessed" for anything else.
core::Status OpenFolder(const std::string& path);

}  // namespace skelda::platform
