// Opening a URL in the user's default browser and a folder in the file
// manager (xdg-open on Linux; the shell and Explorer on Windows).
//
// Opens only http and https URLs with a host; everything else (no scheme,
// file:, javascript:, a drive path, any registered protocol) is refused, and
// the callers log the refusal. Folders open through OpenFolder. The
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
