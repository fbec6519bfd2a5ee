// The map-window process: a small frameless window, normally on top of the
// game, whose page frames the proxied web map of the overlay server
// (MapWindowApp bound to it).
//
// Called on the main thread by the program's entry point for "-map-window".
#pragma once

#include <string>

namespace skelda::shell {

// Loads the saved state, opens the window (hidden until it is placed) and runs
// until it closes. The overlay server's port is 44444 unless
// SKELDA_OVERLAY_PORT names another. Answers the process exit status.
int RunMapWindow(const std::string& remote_id, const std::string& map_name);

}  // namespace skelda::shell
