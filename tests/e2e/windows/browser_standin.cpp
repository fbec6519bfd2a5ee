// Stands in for Microsoft Edge in the tests of Skelda.exe: each start writes its arguments (one a
// line, UTF-8, without the program's own name) to run-<process id>.txt beside the executable and
// exits. The file appears whole: it is written under another name first.
//
// With SKELDA_STANDIN_WINDOW_TITLE set it stays instead, as an app-mode window would: it shows a
// top-level window of that title and, every 50 ms,
// - writes "<topmost 0|1> <x> <y> <w> <h>" (its extended style's WS_EX_TOPMOST and its window
//   rectangle) to window-<process id>.txt whenever that changed;
// - moves itself to "<x> <y> <w> <h>" read from move-<process id>.txt (then removes that file);
// - closes its window when close-<process id>.txt exists, and exits once the window is gone.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring folder;  // this executable's folder, with its final backslash
std::wstring process_id;
std::string last_report;

std::wstring FileNamed(const wchar_t* prefix) { return folder + prefix + process_id + L".txt"; }

// Writes `text` to `path` under another name first, so readers never see a part of it.
bool WriteWhole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size()) return false;
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::string ReadWhole(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[256];
  DWORD read = 0;
  const BOOL ok = ReadFile(file, buffer, sizeof(buffer) - 1, &read, nullptr);
  CloseHandle(file);
  return ok ? std::string(buffer, read) : std::string();
}

void Tick(HWND window) {
  if (GetFileAttributesW(FileNamed(L"close-").c_str()) != INVALID_FILE_ATTRIBUTES) {
    DestroyWindow(window);
    return;
  }
  const std::wstring move = FileNamed(L"move-");
  if (const std::string wanted = ReadWhole(move); !wanted.empty()) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(wanted.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4) {
      SetWindowPos(window, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
      DeleteFileW(move.c_str());
    }
  }
  RECT rect{};
  GetWindowRect(window, &rect);
  const bool topmost = (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  const std::string report = std::to_string(topmost ? 1 : 0) + " " + std::to_string(rect.left) + " " +
                             std::to_string(rect.top) + " " + std::to_string(rect.right - rect.left) + " " +
                             std::to_string(rect.bottom - rect.top) + "\n";
  if (report != last_report && WriteWhole(FileNamed(L"window-"), report)) last_report = report;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER: Tick(window); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(window, message, wparam, lparam);
  }
}

int ShowWindowUntilClosed(HINSTANCE instance, const std::wstring& title) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"Skelda.BrowserStandIn";
  if (RegisterClassW(&window_class) == 0) return 1;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 40, 30, 640, 480,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  SetTimer(window, 1, 50, nullptr);
  Tick(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return 1;
  std::string lines;
  for (int i = 1; i < count; ++i) lines += Utf8(args[i]) + "\n";
  LocalFree(args);

  wchar_t self[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return 1;
  folder.assign(self, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  process_id = std::to_wstring(GetCurrentProcessId());
  if (!WriteWhole(FileNamed(L"run-"), lines)) return 1;

  wchar_t title[512];
  const DWORD title_length = GetEnvironmentVariableW(L"SKELDA_STANDIN_WINDOW_TITLE", title, 512);
  if (title_length == 0 || title_length >= 512) return 0;
  return ShowWindowUntilClosed(instance, std::wstring(title, title_length));
}
