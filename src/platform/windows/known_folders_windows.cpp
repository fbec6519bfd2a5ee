// The user's folders from the Windows known-folder service.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// SHGetKnownFolderPath with no flags and the caller's own token.
core::Result<std::string> KnownFolder(REFKNOWNFOLDERID id, const char* name) {
  PWSTR path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(result)) {
    if (path != nullptr) CoTaskMemFree(path);
    return core::Error(win32::SystemError(std::string("known folder ") + name, static_cast<DWORD>(result)));
  }
  std::string narrow = win32::Narrow(path);
  CoTaskMemFree(path);
  return narrow;
}

}  // namespace

core::Result<std::string> HomeDir() { return KnownFolder(FOLDERID_Profile, "Profile"); }

core::Result<std::string> UserConfigDir() { return KnownFolder(FOLDERID_RoamingAppData, "RoamingAppData"); }

core::Result<std::string> DocumentsDir() { return KnownFolder(FOLDERID_Documents, "Documents"); }

}  // namespace skelda::platform
