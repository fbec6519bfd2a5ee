// The map-window process on Windows. Its page talks to MapWindowApp through
// the web view's message handler, which only a WebView2 window would give;
// until that shell exists the map window is not offered on Windows and this
// entry point says so.
#include <iostream>

#include "shell/map_window.h"

namespace skelda::shell {

int RunMapWindow(const std::string& /*remote_id*/, const std::string& /*map_name*/) {
  std::cerr << "Error: the map window is not available on Windows yet; use the overlay page in a browser"
            << std::endl;
  return 1;
}

}  // namespace skelda::shell
