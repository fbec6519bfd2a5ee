// Automatic-screenshot settings: the recorded in-game screenshot binding, its
// checks, the key tables, and the input records that press it.
//
// Used by the controller, the application object (to normalise saved
// settings) and the platform input drivers. Only standard headers, so the
// Windows driver can include it. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace skelda::autoscreenshot {

inline constexpr const char* kKindKeyboard = "keyboard";
inline constexpr const char* kKindMouse = "mouse";
inline constexpr std::int64_t kDefaultIntervalSeconds = 30;

// A keyboard key (a keyboard-event code such as "F12") or a mouse button
// (0 main, 1 middle, 2 secondary, 3 back, 4 forward), with modifiers.
struct Binding {
  std::string kind;
  std::string code;
  std::string key_label;
  std::int64_t mouse_button = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  bool operator==(const Binding&) const = default;

  // Fails with the text the user sees when the binding cannot be pressed.
  core::Status Validate() const;
};

struct Settings {
  bool enabled = false;
  std::int64_t interval_seconds = kDefaultIntervalSeconds;
  std::optional<Binding> binding;

  bool operator==(const Settings&) const = default;

  // The canonical form (interval 0 means 30; a mouse binding has no code, a
  // keyboard binding button 0), or the reason the settings cannot be used.
  core::Result<Settings> Normalized() const;
};

// The Windows virtual-key code of a keyboard-event code, if it has one.
std::optional<std::uint16_t> VirtualKeyCode(const std::string& code);
// The fixed set-1 scan code of a key of the main typing block, if it is one.
std::optional<std::uint16_t> PhysicalScanCode(const std::string& code);

// One record of a Windows SendInput call, without the Windows types.
struct InputRecord {
  enum class Type { kKeyboard, kMouse };
  Type type = Type::kKeyboard;
  std::uint16_t scan = 0;        // keyboard: the scan code's low byte
  std::uint32_t flags = 0;       // KEYEVENTF_* or MOUSEEVENTF_*
  std::uint32_t mouse_data = 0;  // mouse: the X button number

  bool operator==(const InputRecord&) const = default;
};

inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;

// The press list (modifiers down, then the key or button down) and the
// release list (the key or button up, then the modifiers up in reverse).
struct InputSequence {
  std::vector<InputRecord> press;
  std::vector<InputRecord> release;
};

// Maps a virtual-key code to a scan code the way MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX) does.
using ScanCodeOfVirtualKey = std::function<std::uint32_t(std::uint32_t virtual_key)>;
// Maps a scan code to a virtual-key code the way MapVirtualKeyW(scan, MAPVK_VSC_TO_VK_EX) does.
using VirtualKeyOfScanCode = std::function<std::uint32_t(std::uint32_t scan)>;

// Builds the input records of a valid binding.
InputSequence BuildInputRecords(const Binding& binding, const ScanCodeOfVirtualKey& scan_of);

// The virtual keys that must all be released before a press: Ctrl, Alt, both
// Windows keys, Shift when the binding uses it, then the binding's own input.
std::vector<std::uint16_t> HeldInputKeys(const Binding& binding, const VirtualKeyOfScanCode& key_of);

}  // namespace skelda::autoscreenshot
