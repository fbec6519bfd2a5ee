// UTF-8 and UTF-16 conversions for the Win32 implementations of the platform layer.
#pragma once

#include <windows.h>

#include <string>

namespace skelda::platform::win32 {

// The conversion runs twice: the first call measures and the second fills. With an explicit length
// no terminator is counted. Without MB_ERR_INVALID_CHARS, bad UTF-8 is replaced rather than
// rejected.
inline std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// A length of -1 means the text ends in a zero. The count then includes that terminator, which is
// dropped after conversion: L"ab" measures 3 bytes and gives "ab".
inline std::string Narrow(const wchar_t* text, int length = -1) {
  if (text == nullptr || length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), size, nullptr, nullptr);
  if (length < 0 && !narrow.empty()) narrow.pop_back();  // the terminating zero
  return narrow;
}

// "what: <system message>" for a Win32 error code.
inline std::string SystemError(const std::string& what, DWORD code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text itself and store its
  // address through the cast pointer. It must then be released with LocalFree.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = length > 0 ? Narrow(buffer, static_cast<int>(length)) : "error " + std::to_string(code);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end with a line break, and trimming it keeps "what: message" on one line.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return what + ": " + message;
}

}  // namespace skelda::platform::win32
