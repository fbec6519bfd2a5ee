// Headless shell: runs the App without a window, serving the user interface
// and the bound methods over the loopback bridge until SIGINT or SIGTERM.
//
// The caller blocks SIGINT and SIGTERM in every thread (before starting any)
// so that this shell can wait for them.
#pragma once

#include <string>

#include "app/app.h"

namespace skelda::shell {

// Prints "overlay: http://127.0.0.1:PORT/" once the overlay server listens,
// then "bridge: http://127.0.0.1:PORT/?token=TOKEN" once the bridge does.
// Answers the process exit status.
int RunHeadless(app::App& app, const std::string& listen_address);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// later, and keeps those that arrive for RunHeadless (the desktop window
// installs its own handling). Call it first thing in main().
void BlockTerminationSignals();

}  // namespace skelda::shell
