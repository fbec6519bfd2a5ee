// Windows input driver for automatic screenshots: the game is the active
// window when the foreground window's process image is EscapeFromTarkov.exe;
// a press injects the binding's scan codes or mouse buttons with SendInput.
#include <windows.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/input_driver.h"

namespace skelda::platform {

namespace {

using autoscreenshot::InputRecord;

constexpr wchar_t kGameImage[] = L"EscapeFromTarkov.exe";
constexpr DWORD kImagePathUnits = 32768;
constexpr UINT kMapVkToVscEx = 4;
constexpr UINT kMapVscToVkEx = 3;
constexpr auto kHoldTime = std::chrono::milliseconds(60);

bool IsGameWindow(HWND window) {
  if (window == nullptr) return false;
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  if (process_id == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return false;
  std::vector<wchar_t> path(kImagePathUnits);
  DWORD length = kImagePathUnits;
  const BOOL read = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!read) return false;
  std::wstring_view image(path.data(), length);
  if (auto slash = image.find_last_of(L"\\/"); slash != std::wstring_view::npos) image.remove_prefix(slash + 1);
  return CompareStringOrdinal(image.data(), static_cast<int>(image.size()), kGameImage, -1, TRUE) == CSTR_EQUAL;
}

INPUT ToInput(const InputRecord& record) {
  INPUT input{};
  if (record.type == InputRecord::Type::kKeyboard) {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 0;
    input.ki.wScan = record.scan;
    input.ki.dwFlags = record.flags;
  } else {
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = record.flags;
    input.mi.mouseData = record.mouse_data;
  }
  return input;
}

core::Status SendRecords(const std::vector<InputRecord>& records) {
  std::vector<INPUT> inputs;
  inputs.reserve(records.size());
  for (const auto& record : records) inputs.push_back(ToInput(record));
  const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) return core::Error(autoscreenshot::kInputBlockedText);
  return core::Status::Ok();
}

class WindowsInputDriver final : public autoscreenshot::Driver {
 public:
  bool Focused() override { return IsGameWindow(GetForegroundWindow()); }

  core::Status Press(const std::shared_ptr<core::Context>& stop, const autoscreenshot::Binding& binding) override {
    if (auto valid = binding.Validate(); !valid.ok()) return valid;
    if (stop && stop->Cancelled()) return core::Error(autoscreenshot::kStoppedText);
    HWND game = GetForegroundWindow();
    if (!IsGameWindow(game)) return core::Error(autoscreenshot::kNotActiveText);

    auto key_of_scan = [](std::uint32_t scan) -> std::uint32_t { return MapVirtualKeyW(scan, kMapVscToVkEx); };
    for (std::uint16_t key : autoscreenshot::HeldInputKeys(binding, key_of_scan)) {
      if ((GetAsyncKeyState(key) & 0x8000) != 0) return core::Error(autoscreenshot::kHeldInputText);
    }

    auto scan_of_key = [](std::uint32_t key) -> std::uint32_t { return MapVirtualKeyW(key, kMapVkToVscEx); };
    const autoscreenshot::InputSequence sequence = autoscreenshot::BuildInputRecords(binding, scan_of_key);
    if (GetForegroundWindow() != game) return core::Error(autoscreenshot::kNotActiveText);
    if (stop && stop->Cancelled()) return core::Error(autoscreenshot::kStoppedText);

    core::Status pressed = SendRecords(sequence.press);
    if (pressed.ok()) {
      if (stop) {
        stop->WaitFor(kHoldTime);
      } else {
        Sleep(static_cast<DWORD>(kHoldTime.count()));
      }
    }
    core::Status released = SendRecords(sequence.release);  // also after a failed press: nothing stays held
    return pressed.ok() ? released : pressed;
  }
};

}  // namespace

std::shared_ptr<autoscreenshot::Driver> NewInputDriver() { return std::make_shared<WindowsInputDriver>(); }

}  // namespace skelda::platform
