#include "autoscreenshot/binding.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace skelda::autoscreenshot {

namespace {

constexpr std::size_t kMaxKeyLabelChars = 32;
constexpr std::int64_t kMinIntervalSeconds = 10;
constexpr std::int64_t kMaxIntervalSeconds = 60;

constexpr std::uint16_t kVkControl = 0x11, kVkMenu = 0x12, kVkShift = 0x10, kVkLeftWin = 0x5B, kVkRightWin = 0x5C;
constexpr std::uint16_t kVkLeftControl = 0xA2, kVkLeftMenu = 0xA4, kVkLeftShift = 0xA0;
constexpr std::uint16_t kPrintScreenScan = 0xE037;

constexpr std::pair<std::string_view, std::uint16_t> kNamedKeys[] = {
    {"Backspace", 0x08},      {"Tab", 0x09},           {"Enter", 0x0D},          {"Escape", 0x1B},
    {"Space", 0x20},          {"PageUp", 0x21},        {"PageDown", 0x22},       {"End", 0x23},
    {"Home", 0x24},           {"ArrowLeft", 0x25},     {"ArrowUp", 0x26},        {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},      {"PrintScreen", 0x2C},   {"Insert", 0x2D},         {"Delete", 0x2E},
    {"CapsLock", 0x14},       {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},     {"NumpadSubtract", 0x6D},
    {"NumpadDecimal", 0x6E},  {"NumpadDivide", 0x6F},  {"NumpadEnter", 0x0D},    {"Semicolon", 0xBA},
    {"Equal", 0xBB},          {"Comma", 0xBC},         {"Minus", 0xBD},          {"Period", 0xBE},
    {"Slash", 0xBF},          {"Backquote", 0xC0},     {"BracketLeft", 0xDB},    {"Backslash", 0xDC},
    {"BracketRight", 0xDD},   {"Quote", 0xDE},         {"IntlBackslash", 0xE2},
};

constexpr std::pair<std::string_view, std::uint16_t> kPhysicalKeys[] = {
    {"Digit0", 0x0B},      {"Minus", 0x0C},        {"Equal", 0x0D},     {"BracketLeft", 0x1A},
    {"BracketRight", 0x1B}, {"Semicolon", 0x27},   {"Quote", 0x28},     {"Backquote", 0x29},
    {"Backslash", 0x2B},   {"Comma", 0x33},        {"Period", 0x34},    {"Slash", 0x35},
    {"IntlBackslash", 0x56},
};

// The letters of each keyboard row with the scan code of its first key.
constexpr std::pair<std::string_view, std::uint16_t> kLetterRows[] = {
    {"QWERTYUIOP", 0x10}, {"ASDFGHJKL", 0x1E}, {"ZXCVBNM", 0x2C}};

// "<prefix><n>" with n in [first, last] answers n.
std::optional<int> NumberAfter(std::string_view code, std::string_view prefix, int first, int last) {
  if (code.size() <= prefix.size() || code.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = code.substr(prefix.size());
  if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < first || n > last) return std::nullopt;
  return n;
}

// The letter of "KeyA".."KeyZ".
std::optional<char> LetterOf(std::string_view code) {
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z') return code[3];
  return std::nullopt;
}

std::size_t Utf8Chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

InputRecord KeyRecord(std::uint32_t scan, bool extended, bool release) {
  InputRecord r;
  r.type = InputRecord::Type::kKeyboard;
  r.scan = static_cast<std::uint16_t>(scan & 0xFF);
  r.flags = kKeyEventScanCode;
  if (extended || (scan >> 8) == 0xE0) r.flags |= kKeyEventExtendedKey;
  if (release) r.flags |= kKeyEventKeyUp;
  return r;
}

InputRecord MouseRecord(std::int64_t button, bool release) {
  static constexpr std::uint32_t kDown[] = {0x0002, 0x0020, 0x0008, 0x0080, 0x0080};
  static constexpr std::uint32_t kUp[] = {0x0004, 0x0040, 0x0010, 0x0100, 0x0100};
  InputRecord r;
  r.type = InputRecord::Type::kMouse;
  r.flags = release ? kUp[button] : kDown[button];
  if (button == 3) r.mouse_data = 1;
  if (button == 4) r.mouse_data = 2;
  return r;
}

}  // namespace

std::optional<std::uint16_t> VirtualKeyCode(const std::string& code) {
  if (auto letter = LetterOf(code)) return static_cast<std::uint16_t>(*letter);
  if (auto n = NumberAfter(code, "Digit", 0, 9)) return static_cast<std::uint16_t>(0x30 + *n);
  if (auto n = NumberAfter(code, "Numpad", 0, 9)) return static_cast<std::uint16_t>(0x60 + *n);
  if (auto n = NumberAfter(code, "F", 1, 24)) return static_cast<std::uint16_t>(0x70 + *n - 1);
  for (const auto& [name, vk] : kNamedKeys) {
    if (name == code) return vk;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> PhysicalScanCode(const std::string& code) {
  if (auto letter = LetterOf(code)) {
    for (const auto& [row, first] : kLetterRows) {
      if (auto at = row.find(*letter); at != std::string_view::npos) return static_cast<std::uint16_t>(first + at);
    }
  }
  if (auto n = NumberAfter(code, "Digit", 1, 9)) return static_cast<std::uint16_t>(0x02 + *n - 1);
  for (const auto& [name, scan] : kPhysicalKeys) {
    if (name == code) return scan;
  }
  return std::nullopt;
}

core::Status Binding::Validate() const {
  if (Utf8Chars(key_label) > kMaxKeyLabelChars) return core::Error("screenshot key label is too long");
  if (kind == kKindMouse) {
    if (mouse_button < 0 || mouse_button > 4) return core::Error("unsupported mouse button");
    return core::Status::Ok();
  }
  if (kind == kKindKeyboard) {
    if (!VirtualKeyCode(code)) return core::Error("unsupported screenshot key: " + code);
    const bool system_shortcut = (alt && (code == "Tab" || code == "F4" || code == "Escape")) ||
                                 (ctrl && code == "Escape") || (ctrl && alt && code == "Delete");
    if (system_shortcut) return core::Error("Windows system shortcuts cannot be used for automatic screenshots");
    return core::Status::Ok();
  }
  return core::Error("record a keyboard key or mouse button");
}

core::Result<Settings> Settings::Normalized() const {
  Settings out = *this;
  if (out.interval_seconds == 0) out.interval_seconds = kDefaultIntervalSeconds;
  if (out.interval_seconds < kMinIntervalSeconds || out.interval_seconds > kMaxIntervalSeconds) {
    return core::Error("screenshot interval must be between 10 and 60 seconds");
  }
  if (out.binding) {
    if (auto valid = out.binding->Validate(); !valid.ok()) return valid.error();
    if (out.binding->kind == kKindMouse) out.binding->code.clear();
    if (out.binding->kind == kKindKeyboard) out.binding->mouse_button = 0;
  }
  if (out.enabled && !out.binding) {
    return core::Error("record your in-game screenshot binding before enabling automatic screenshots");
  }
  return out;
}

InputSequence BuildInputRecords(const Binding& binding, const ScanCodeOfVirtualKey& scan_of) {
  InputSequence seq;
  std::vector<std::uint16_t> modifiers;
  if (binding.ctrl) modifiers.push_back(kVkLeftControl);
  if (binding.alt) modifiers.push_back(kVkLeftMenu);
  if (binding.shift) modifiers.push_back(kVkLeftShift);
  for (auto vk : modifiers) seq.press.push_back(KeyRecord(scan_of(vk), false, false));
  if (binding.kind == kKindMouse) {
    seq.press.push_back(MouseRecord(binding.mouse_button, false));
    seq.release.push_back(MouseRecord(binding.mouse_button, true));
  } else {
    std::uint32_t scan;
    if (binding.code == "PrintScreen") {
      scan = kPrintScreenScan;
    } else if (auto physical = PhysicalScanCode(binding.code)) {
      scan = *physical;
    } else {
      scan = scan_of(VirtualKeyCode(binding.code).value_or(0));
    }
    const bool extended = binding.code == "NumpadEnter";
    seq.press.push_back(KeyRecord(scan, extended, false));
    seq.release.push_back(KeyRecord(scan, extended, true));
  }
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    seq.release.push_back(KeyRecord(scan_of(*it), false, true));
  }
  return seq;
}

std::vector<std::uint16_t> HeldInputKeys(const Binding& binding, const VirtualKeyOfScanCode& key_of) {
  std::vector<std::uint16_t> keys = {kVkControl, kVkMenu, kVkLeftWin, kVkRightWin};
  if (binding.shift) keys.push_back(kVkShift);
  if (binding.kind == kKindMouse) {
    static constexpr std::uint16_t kButtonKeys[] = {0x01, 0x04, 0x02, 0x05, 0x06};
    if (binding.mouse_button >= 0 && binding.mouse_button <= 4) keys.push_back(kButtonKeys[binding.mouse_button]);
    return keys;
  }
  const std::uint16_t table = VirtualKeyCode(binding.code).value_or(0);
  if (auto physical = PhysicalScanCode(binding.code)) {
    const std::uint32_t mapped = key_of(*physical);
    keys.push_back(mapped != 0 ? static_cast<std::uint16_t>(mapped) : table);
  } else {
    keys.push_back(table);
  }
  return keys;
}

}  // namespace skelda::autoscreenshot
