// Headless shell: runs the App without a window, serving the user interface
// and the bound methods over the loopback bridge until a termination request
// (platform/termination.h; the caller calls BlockTerminationSignals first).
#pragma once

#include <string>

#include "app/app.h"

namespace skelda::shell {

// Prints "overlay: http://127.0.0.1:PORT/" once the overlay server listens,
// then "bridge: http://127.0.0.1:PORT/?token=TOKEN" once the bridge does.
// Answers the process exit status.
int RunHeadless(app::App& app, const std::string& listen_address);

}  // namespace skelda::shell
