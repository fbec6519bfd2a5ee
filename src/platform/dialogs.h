// Native folder and file dialogs.
//
// The desktop window implements them (GTK's file chooser on Linux, which goes
// through the desktop portal where one runs; the common item dialog on
// Windows). A run without a window has none, and callers treat that as a
// cancelled dialog. Each call blocks until the user closes the dialog and may
// come from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace skelda::platform {

struct FileFilter {
  std::string name;      // "Tarkov screenshots"
  std::string patterns;  // "*.png;*.jpg;*.jpeg"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen folder, or "" when the dialog was cancelled. `start_folder` may be "".
  virtual core::Result<std::string> ChooseFolder(const std::string& title, const std::string& start_folder) = 0;
  // The chosen file, or "" when the dialog was cancelled.
  virtual core::Result<std::string> ChooseFile(const std::string& title, const std::string& start_folder,
                                               const FileFilter& filter) = 0;
};

// Windows only: the common item dialogs, owned by `owner_window` (an HWND, or null).
std::unique_ptr<Dialogs> NewWin32Dialogs(void* owner_window);

}  // namespace skelda::platform
