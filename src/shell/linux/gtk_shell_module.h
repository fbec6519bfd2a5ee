// The GTK window shell as a module: the desktop window and the map window are
// built into a shared library beside the executable (kGtkShellModule) and
// loaded only when a window is to open, so a headless run never maps GTK and
// WebKitGTK. The library resolves the App, the bridge and the core from the
// executable, which exports its symbols.
//
// The entry points below are defined by the module and looked up by name by
// the executable's loader (shell_loader.cpp); they run on the main thread.
// Because the module binds to the executable's own symbols, the loader uses
// it only when it was built for the executable's version: a self-update
// replaces the executable, and a module left from another version beside it
// is refused rather than called into.
#pragma once

#include <string>

#include "shell/desktop.h"

namespace skelda::shell {

inline constexpr const char* kGtkShellModule = "skelda-gtk-shell.so";
inline constexpr const char* kConnectDesktopEntry = "SkeldaGtkConnectDesktop";
inline constexpr const char* kRunMapWindowEntry = "SkeldaGtkRunMapWindow";
inline constexpr const char* kShellVersionEntry = "SkeldaGtkShellVersion";

using ConnectDesktopFunction = DesktopShell*();
using RunMapWindowFunction = int(const std::string& remote_id, const std::string& map_name);
using ShellVersionFunction = const char*();

}  // namespace skelda::shell

// DesktopShell::Connect's work: null without a display.
extern "C" skelda::shell::DesktopShell* SkeldaGtkConnectDesktop();
// RunMapWindow's work.
extern "C" int SkeldaGtkRunMapWindow(const std::string& remote_id, const std::string& map_name);
// The version the module was built for.
extern "C" const char* SkeldaGtkShellVersion();
