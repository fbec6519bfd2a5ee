// Entry point: parses the command line and runs the main application.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/data_dir.h"
#include "platform/termination.h"
#include "shell/desktop.h"
#include "shell/headless.h"
#include "shell/map_window.h"

int main(int argc, char** argv) {
  using namespace skelda;
  platform::BlockTerminationSignals();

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
  if (flags.map_window) return shell::RunMapWindow(flags.remote_id, flags.map_name);

  std::unique_ptr<shell::DesktopShell> desktop;
  if (!flags.headless) {
    desktop = shell::DesktopShell::Connect();
    if (!desktop) {
      std::cerr << "No display available; running without a window" << std::endl;
      platform::BlockTerminationSignals();  // a failed display start may have changed the mask
    }
  }
  const std::string data_dir = app::ResolveDataDir(flags.config);
  auto services = app::AppServices::Default();
  services.arguments = args;  // a restart after an update starts the new build the same way
  if (desktop) services.dialogs = &desktop->Dialogs();
  auto application = std::make_unique<app::App>(data_dir, services);
  if (desktop) {
    int status = desktop->Run(*application, data_dir, flags.ui_listen);
    application.reset();
    return status;
  }
  return shell::RunHeadless(*application, flags.ui_listen);
}
