// Entry point: parses the command line and runs the main application.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/data_dir.h"
#include "shell/headless.h"

int main(int argc, char** argv) {
  using namespace skelda;
  shell::BlockTerminationSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseFlags(args);
  if (parsed.kind == app::ParseOutcome::Kind::kHelp) {
    std::cerr << app::UsageText();
    return 0;
  }
  if (parsed.kind == app::ParseOutcome::Kind::kError) {
    std::cerr << parsed.message << "\n" << app::UsageText();
    return 2;
  }
  const app::Flags& flags = parsed.flags;
  if (flags.map_window) {
    std::cerr << "Error: the map window is not available in this build" << std::endl;
    return 1;
  }

  auto application = std::make_unique<app::App>(app::ResolveDataDir(flags.config), app::AppServices::Default());
  if (!flags.headless) {
    // No desktop window in this build yet: serve the interface over the loopback bridge.
    std::cerr << "No desktop window in this build; serving the user interface on the loopback bridge" << std::endl;
  }
  return shell::RunHeadless(*application, flags.ui_listen);
}
