// Window and monitor geometry on Windows: the Win32 window functions.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/window_geometry.h"
#include "platform/windows/wide.h"

namespace skelda::platform {

namespace {

core::Error LastError(const std::string& what) { return core::Error(win32::SystemError(what, GetLastError())); }

// The cast only reinterprets the integer WindowHandle as the HWND it carries.
HWND Hwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

// One process-wide enumeration: the callback appends to this list under this lock.
std::mutex monitors_mutex;
// This pointer is non-null only while Monitors holds monitors_mutex. Monitors passes 0 as LPARAM,
// so this pointer is how AddMonitor reaches the layout.
MonitorLayout* enumerating = nullptr;

BOOL CALLBACK AddMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // A monitor whose information cannot be read is skipped, and returning TRUE keeps the
  // enumeration going.
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& work = info.rcWork;
  // The size before the push is the index this monitor is about to get; for example, a primary
  // enumerated second gets index 1.
  if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) enumerating->primary = enumerating->work_areas.size();
  // The work area's edges become origin and size: left 0 and right 1920 give a width of 1920.
  enumerating->work_areas.push_back(
      Rect{static_cast<int>(work.left), static_cast<int>(work.top), static_cast<int>(work.right - work.left),
           static_cast<int>(work.bottom - work.top)});
  return TRUE;
}

class Win32WindowGeometry final : public WindowGeometry {
 public:
  core::Result<WindowHandle> FindWindow(const std::string& class_name) override {
    const std::wstring wide_class = win32::Widen(class_name);
    const DWORD self = GetCurrentProcessId();
    HWND window = nullptr;
    // Each FindWindowExW call continues after `window`, so every top-level window of the class is
    // checked until one belongs to this process.
    while ((window = FindWindowExW(nullptr, window, wide_class.c_str(), nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == self) return reinterpret_cast<WindowHandle>(window);
    }
    return core::Error("mapwindow: no window with class \"" + class_name + "\" in process " +
                       std::to_string(static_cast<unsigned long>(self)));
  }

  core::Result<Rect> WindowRect(WindowHandle window) override {
    RECT rect{};
    if (!GetWindowRect(Hwnd(window), &rect)) return LastError("mapwindow: GetWindowRect");
    return Rect{static_cast<int>(rect.left), static_cast<int>(rect.top), static_cast<int>(rect.right - rect.left),
                static_cast<int>(rect.bottom - rect.top)};
  }

  bool IsIconic(WindowHandle window) override { return ::IsIconic(Hwnd(window)) != FALSE; }

  core::Result<std::uint32_t> WindowDPI(WindowHandle window) override {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    // GetDpiForWindow is looked up at run time, so the program still loads where user32 does not
    // export it. In that case an error is returned instead.
    FARPROC found = user32 != nullptr ? GetProcAddress(user32, "GetDpiForWindow") : nullptr;
    if (found == nullptr) return LastError("mapwindow: GetDpiForWindow unavailable");
    auto get_dpi = reinterpret_cast<GetDpiForWindowFunction>(reinterpret_cast<void*>(found));
    const UINT dpi = get_dpi(Hwnd(window));
    // A DPI of 0 cannot be used, so it is reported with the window handle printed in hex.
    if (dpi == 0) {
      char text[96];
      std::snprintf(text, sizeof(text), "mapwindow: GetDpiForWindow returned no DPI for window %#llx",
                    static_cast<unsigned long long>(window));
      return core::Error(text);
    }
    return static_cast<std::uint32_t>(dpi);
  }

  core::Status SetWindowRect(WindowHandle window, const Rect& rect) override {
    // Moves and resizes the window in one call, without changing its z-order or activating it.
    if (!SetWindowPos(Hwnd(window), nullptr, rect.x, rect.y, rect.w, rect.h, SWP_NOZORDER | SWP_NOACTIVATE)) {
      return LastError("mapwindow: SetWindowPos");
    }
    return core::Status::Ok();
  }

  core::Result<MonitorLayout> Monitors() override {
    // The lock serializes the use of the shared `enumerating` pointer. EnumDisplayMonitors calls
    // AddMonitor before it returns, and the pointer is cleared before `layout` leaves scope.
    std::lock_guard lock(monitors_mutex);
    MonitorLayout layout;
    enumerating = &layout;
    const BOOL enumerated = EnumDisplayMonitors(nullptr, nullptr, &AddMonitor, 0);
    enumerating = nullptr;
    if (!enumerated) return LastError("mapwindow: EnumDisplayMonitors");
    // An enumeration that succeeds but finds no monitor is still an error, so a returned layout
    // always holds at least one work area.
    if (layout.work_areas.empty()) return core::Error("mapwindow: no monitors enumerated");
    return layout;
  }
};

// What FindWindowOfProcess looks for, and the window it found.
struct ProcessWindowSearch {
  // This is the process whose windows are considered; windows owned by any other process are
  // skipped.
  DWORD process_id;
  // This is the title prefix to match, in UTF-16.
  std::wstring title;
  // This stays nullptr unless a match is found.
  HWND found = nullptr;
};

// Skips windows of other processes and hidden windows, then matches the title by prefix. Returning
// FALSE stops the enumeration at the first match.
BOOL CALLBACK MatchProcessWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<ProcessWindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->process_id || !IsWindowVisible(window)) return TRUE;
  const int length = GetWindowTextLengthW(window);
  // A title shorter than the prefix cannot match, so its text is never fetched.
  if (length < static_cast<int>(search->title.size())) return TRUE;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  // The buffer has room for the terminator. Resizing to the count actually copied drops the zero,
  // and any unused space if the title got shorter in the meantime.
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  if (!text.starts_with(search->title)) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

core::Result<WindowHandle> FindWindowOfProcess(long process_id, const std::string& title) {
  ProcessWindowSearch search{static_cast<DWORD>(process_id), win32::Widen(title)};
  // EnumWindows' own result is not checked; `found` alone tells whether a window matched.
  EnumWindows(&MatchProcessWindow, reinterpret_cast<LPARAM>(&search));
  if (search.found != nullptr) return reinterpret_cast<WindowHandle>(search.found);
  return core::Error("mapwindow: no window titled \"" + title + "\" in process " + std::to_string(process_id));
}

core::Status SetWindowTopmost(WindowHandle window, bool topmost) {
  // The zero position and size are ignored because of SWP_NOMOVE and SWP_NOSIZE, so only the
  // topmost setting changes.
  if (!SetWindowPos(Hwnd(window), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                    SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE)) {
    return LastError("mapwindow: SetWindowPos");
  }
  return core::Status::Ok();
}

// A zero handle counts as no window without asking the system.
bool WindowExists(WindowHandle window) { return window != 0 && IsWindow(Hwnd(window)) != FALSE; }

std::unique_ptr<WindowGeometry> NewWindowGeometry() { return std::make_unique<Win32WindowGeometry>(); }

}  // namespace skelda::platform
