// The system clipboard, as text.
//
// The desktop window implements it (GTK's clipboard on Linux, the Win32
// clipboard on Windows). Calls may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace skelda::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, "" when it holds none.
  virtual core::Result<std::string> ReadText() = 0;
  virtual core::Status WriteText(const std::string& text) = 0;
};

// Windows only: the clipboard of the session, owned by `owner_window` (an HWND, or null) while written.
std::unique_ptr<Clipboard> NewWin32Clipboard(void* owner_window);

}  // namespace skelda::platform
