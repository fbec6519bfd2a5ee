// The notification-area icon on Windows: Shell_NotifyIconW on a hidden window
// of its own class, a popup menu, and a named mutex for the single instance.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <iterator>
#include <mutex>

#include "platform/notification_area.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kOpenRequest = WM_APP + 2;
constexpr UINT kStopRequest = WM_APP + 3;
constexpr UINT kBalloonRequest = WM_APP + 4;
constexpr UINT kMenuOpen = 1;
constexpr UINT kMenuQuit = 2;
// The icon resource the executable carries (app/skelda.rc).
constexpr int kIconResource = 1;

std::wstring ClassName(const std::string& instance_name) { return win32::Widen(instance_name + ".Notify"); }

class ShellNotificationArea final : public NotificationArea {
 public:
  ShellNotificationArea(HANDLE mutex, NotificationMenu menu) : mutex_(mutex), menu_(std::move(menu)) {}

  ~ShellNotificationArea() override {
    if (window_ != nullptr) {
      Shell_NotifyIconW(NIM_DELETE, &icon_);
      DestroyWindow(window_);
    }
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }

  core::Status Create(const std::string& instance_name, const std::string& tip) {
    const std::wstring class_name = ClassName(instance_name);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &ShellNotificationArea::WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return core::Error(win32::SystemError("RegisterClassEx", GetLastError()));
    }
    // A message-only window: never shown, found by the second instance through its class.
    window_ = CreateWindowExW(0, class_name.c_str(), L"Skelda", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              window_class.hInstance, this);
    if (window_ == nullptr) return core::Error(win32::SystemError("CreateWindowEx", GetLastError()));
    icon_.cbSize = sizeof icon_;
    icon_.hWnd = window_;
    icon_.uID = 1;
    icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon_.uCallbackMessage = kIconMessage;
    icon_.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(kIconResource));
    if (icon_.hIcon == nullptr) icon_.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    lstrcpynW(icon_.szTip, win32::Widen(tip).c_str(), static_cast<int>(std::size(icon_.szTip)));
    // Without an icon (no shell running) Skelda still works: the menu is then unreachable.
    Shell_NotifyIconW(NIM_ADD, &icon_);
    return core::Status::Ok();
  }

  void Run() override {
    MSG message;
    while (!stopped_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void Stop() override {
    stopped_ = true;
    PostMessageW(window_, kStopRequest, 0, 0);
  }

  void ShowBalloon(const std::string& title, const std::string& text) override {
    {
      std::lock_guard lock(balloon_mu_);
      balloon_title_ = win32::Widen(title);
      balloon_text_ = win32::Widen(text);
    }
    PostMessageW(window_, kBalloonRequest, 0, 0);
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ShellNotificationArea*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case kIconMessage:
        if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_LBUTTONDBLCLK) self->Call(self->menu_.open);
        if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) self->ShowMenu();
        return 0;
      case kOpenRequest:
        self->Call(self->menu_.open);
        return 0;
      case kStopRequest:
        PostQuitMessage(0);
        return 0;
      case kBalloonRequest:
        self->ShowPendingBalloon();
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static void Call(const std::function<void()>& action) {
    if (action) action();
  }

  void ShowMenu() {
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, kMenuOpen, L"Open Skelda");
    AppendMenuW(menu, MF_STRING, kMenuQuit, L"Quit");
    POINT cursor{};
    GetCursorPos(&cursor);
    SetForegroundWindow(window_);  // so that the menu closes when the user clicks elsewhere
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window_, nullptr));
    DestroyMenu(menu);
    if (chosen == kMenuOpen) Call(menu_.open);
    if (chosen == kMenuQuit) Call(menu_.quit);
  }

  void ShowPendingBalloon() {
    NOTIFYICONDATAW balloon = icon_;
    balloon.uFlags = NIF_INFO;
    balloon.dwInfoFlags = NIIF_INFO;
    std::lock_guard lock(balloon_mu_);
    lstrcpynW(balloon.szInfoTitle, balloon_title_.c_str(), static_cast<int>(std::size(balloon.szInfoTitle)));
    lstrcpynW(balloon.szInfo, balloon_text_.c_str(), static_cast<int>(std::size(balloon.szInfo)));
    Shell_NotifyIconW(NIM_MODIFY, &balloon);
  }

  HANDLE mutex_;
  NotificationMenu menu_;
  HWND window_ = nullptr;
  NOTIFYICONDATAW icon_{};
  std::atomic<bool> stopped_{false};
  std::mutex balloon_mu_;
  std::wstring balloon_title_;
  std::wstring balloon_text_;
};

}  // namespace

core::Result<std::unique_ptr<NotificationArea>> ShowNotificationArea(const std::string& instance_name,
                                                                     const std::string& tip, NotificationMenu menu) {
  // Per session ("Local\"), so that two users of one machine each run their own.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, win32::Widen("Local\\" + instance_name).c_str());
  if (mutex == nullptr) return core::Error(win32::SystemError("CreateMutex", GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    HWND running = FindWindowExW(HWND_MESSAGE, nullptr, ClassName(instance_name).c_str(), nullptr);
    if (running != nullptr) PostMessageW(running, kOpenRequest, 0, 0);
    return core::Error("already running");
  }
  auto area = std::make_unique<ShellNotificationArea>(mutex, std::move(menu));
  if (auto created = area->Create(instance_name, tip); !created.ok()) return created.error();
  return std::unique_ptr<NotificationArea>(std::move(area));
}

core::Result<std::string> FindAppModeBrowser() {
  for (const wchar_t* program : {L"msedge.exe", L"chrome.exe"}) {
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      wchar_t path[MAX_PATH * 2] = {};
      DWORD size = sizeof path;
      if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) == ERROR_SUCCESS &&
          path[0] != L'\0' && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
        return win32::Narrow(path);
      }
    }
  }
  return core::Error("neither Microsoft Edge nor Google Chrome is installed");
}

}  // namespace skelda::platform
