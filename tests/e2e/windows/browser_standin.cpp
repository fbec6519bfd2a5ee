// Stands in for Microsoft Edge in the end-to-end tests of Skelda.exe: each start writes its
// arguments (one a line, UTF-8, without the program's own name) to run-<process id>.txt beside
// the executable and exits. The file appears whole: it is written under another name first.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return 1;
  std::string lines;
  for (int i = 1; i < count; ++i) lines += Utf8(args[i]) + "\n";
  LocalFree(args);

  wchar_t self[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return 1;
  std::wstring folder(self, length);
  folder.resize(folder.find_last_of(L'\\') + 1);
  const std::wstring name = L"run-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring partial = folder + name + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != lines.size()) return 1;
  return MoveFileExW(partial.c_str(), (folder + name + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
