// The clipboard as Unicode text, with Win32 only.
#include <windows.h>

#include <cstring>
#include <memory>

#include "platform/clipboard.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

// Opens the clipboard for the scope; another program may hold it for a moment, so a few tries are made.
class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND owner) {
    // Up to 10 tries 20 ms apart, about 200 ms in all, before open() reports failure.
    for (int attempt = 0; attempt < 10 && !open_; ++attempt) {
      open_ = OpenClipboard(owner) != FALSE;
      if (!open_) Sleep(20);
    }
  }
  ~OpenedClipboard() {
    // CloseClipboard is called only when this object opened the clipboard, never when every try
    // failed.
    if (open_) CloseClipboard();
  }
  bool open() const { return open_; }

 private:
  bool open_ = false;
};

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(HWND owner) : owner_(owner) {}

  core::Result<std::string> ReadText() override {
    OpenedClipboard clipboard(owner_);
    if (!clipboard.open()) return core::Error(win32::SystemError("open the clipboard", GetLastError()));
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    // A clipboard holding no Unicode text (empty, or other formats only) reads as an empty string,
    // not an error.
    if (data == nullptr) return std::string();
    auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return std::string();
    std::string narrow = win32::Narrow(text);
    GlobalUnlock(data);
    return narrow;
  }

  core::Status WriteText(const std::string& text) override {
    std::wstring wide = win32::Widen(text);
    // The size counts the terminating null: "ab" widens to 2 units, so 3 * sizeof(wchar_t) bytes
    // are allocated and copied.
    const SIZE_T bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return core::Error(win32::SystemError("allocate clipboard memory", GetLastError()));
    void* target = GlobalLock(memory);
    std::memcpy(target, wide.c_str(), bytes);
    GlobalUnlock(memory);
    // The memory is filled before the clipboard is opened, so the clipboard is held only while it
    // is emptied and set.
    OpenedClipboard clipboard(owner_);
    if (!clipboard.open()) {
      DWORD code = GetLastError();
      GlobalFree(memory);
      return core::Error(win32::SystemError("open the clipboard", code));
    }
    // Emptying drops every format already on the clipboard, so the new text is the only content.
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
      DWORD code = GetLastError();
      // When SetClipboardData fails, the memory still belongs to this process and is freed here;
      // on success it must not be freed.
      GlobalFree(memory);
      return core::Error(win32::SystemError("write the clipboard", code));
    }
    return core::Status::Ok();  // the clipboard owns the memory now
  }

 private:
  HWND owner_;
};

}  // namespace

std::unique_ptr<Clipboard> NewWin32Clipboard(void* owner_window) {
  return std::make_unique<Win32Clipboard>(static_cast<HWND>(owner_window));
}

}  // namespace skelda::platform
