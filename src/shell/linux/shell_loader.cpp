// Opens the window shell's module only when a window is to open (see
// gtk_shell_module.h); without a display, nothing of the window toolkit loads.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "config/endpoints.h"
#include "platform/fs.h"
#include "platform/module.h"
#include "shell/desktop.h"
#include "shell/linux/gtk_shell_module.h"
#include "shell/map_window.h"

namespace skelda::shell {

namespace {

bool DisplayNamed() {
  auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
  };
  return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

// The module's entry point `name`, or null (said on standard error).
template <typename Function>
Function* Entry(const char* name) {
  auto executable = platform::ExecutablePath();
  if (!executable.ok()) {
    std::cerr << "The window shell cannot be found: " << executable.error().message() << std::endl;
    return nullptr;
  }
  const auto module = (std::filesystem::path(*executable).parent_path() / kGtkShellModule).string();
  auto version = platform::LoadModuleSymbol(module, kShellVersionEntry);
  if (version.ok()) {
    const std::string module_version = reinterpret_cast<ShellVersionFunction*>(*version)();
    if (module_version != config::Version()) {
      std::cerr << "The window shell is from version " << module_version << ", not " << config::Version()
                << "; reinstall Skelda to get its window back" << std::endl;
      return nullptr;
    }
  }
  auto symbol = version.ok() ? platform::LoadModuleSymbol(module, name) : version;
  if (!symbol.ok()) {
    std::cerr << "The window shell could not be loaded: " << symbol.error().message() << std::endl;
    return nullptr;
  }
  return reinterpret_cast<Function*>(*symbol);
}

}  // namespace

std::unique_ptr<DesktopShell> DesktopShell::Connect() {
  // Without a display named, the window toolkit is not loaded at all.
  if (!DisplayNamed()) return nullptr;
  auto* connect = Entry<ConnectDesktopFunction>(kConnectDesktopEntry);
  if (connect == nullptr) return nullptr;
  return std::unique_ptr<DesktopShell>(connect());
}

int RunMapWindow(const std::string& remote_id, const std::string& map_name) {
  auto* run = Entry<RunMapWindowFunction>(kRunMapWindowEntry);
  if (run == nullptr) return 1;
  return run(remote_id, map_name);
}

}  // namespace skelda::shell
