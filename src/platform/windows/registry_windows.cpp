// Registry values on Windows: RegGetValueW under HKEY_LOCAL_MACHINE.
#include <windows.h>

#include "platform/registry.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

core::Result<std::string> ReadMachineRegistryString(std::string_view key_path, std::string_view value_name) {
  const std::wstring key = win32::Widen(std::string(key_path));
  const std::wstring value = win32::Widen(std::string(value_name));
  const std::string what = "registry value " + std::string(key_path) + "\\" + std::string(value_name);
  DWORD size = 0;
  // This first call passes no buffer, so it only stores in `size` the number of bytes the value
  // needs. Any error here skips the loop and goes straight to the error return.
  LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
  // The value may grow between the two calls: ask again with the larger size.
  for (int attempt = 0; attempt < 3 && status == ERROR_SUCCESS; ++attempt) {
    // `size` is in bytes, and one spare wide character is added so the text still ends in a zero.
    // Example: a size of 10 bytes gives 6 characters, which is 12 bytes of capacity.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD capacity = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(),
                          &capacity);
    if (status == ERROR_SUCCESS) return win32::Narrow(text.c_str());
    // ERROR_MORE_DATA means the value grew. `capacity` then holds the new size, and resetting
    // status lets the loop try again, for up to three reads in all.
    if (status == ERROR_MORE_DATA) {
      size = capacity;
      status = ERROR_SUCCESS;
    }
  }
  return core::Error(win32::SystemError(what, static_cast<DWORD>(status)));
}

}  // namespace skelda::platform
