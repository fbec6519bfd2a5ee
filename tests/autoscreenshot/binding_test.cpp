#include "autoscreenshot/binding.h"

#include <gtest/gtest.h>

#include "autoscreenshot/settings_json.h"

namespace skelda::autoscreenshot {
namespace {

Binding Key(std::string code, bool ctrl = false, bool alt = false, bool shift = false) {
  Binding b;
  b.kind = kKindKeyboard;
  b.code = std::move(code);
  b.ctrl = ctrl;
  b.alt = alt;
  b.shift = shift;
  return b;
}

Binding Mouse(std::int64_t button) {
  Binding b;
  b.kind = kKindMouse;
  b.mouse_button = button;
  return b;
}

struct NormalizeCase {
  const char* name;
  Settings settings;
  const char* error;  // nullptr: accepted
};

std::string Label(std::size_t chars, const std::string& each) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += each;
  return s;
}

TEST(NormalizeTest, RefusalsAndAcceptances) {
  Binding long_label = Key("F12");
  long_label.key_label = Label(33, "a");
  Binding wide_label = Key("F12");
  wide_label.key_label = Label(32, "é");  // 64 bytes, 32 characters
  Binding odd_kind = Key("F12");
  odd_kind.kind = "gamepad";
  const NormalizeCase cases[] = {
      {"interval 9", {false, 9, std::nullopt}, "screenshot interval must be between 10 and 60 seconds"},
      {"interval 61", {false, 61, std::nullopt}, "screenshot interval must be between 10 and 60 seconds"},
      {"interval -5", {false, -5, std::nullopt}, "screenshot interval must be between 10 and 60 seconds"},
      {"interval 10", {false, 10, std::nullopt}, nullptr},
      {"interval 60", {false, 60, std::nullopt}, nullptr},
      {"enabled without binding", {true, 30, std::nullopt},
       "record your in-game screenshot binding before enabling automatic screenshots"},
      {"disabled without binding", {false, 30, std::nullopt}, nullptr},
      {"Alt+F4", {true, 30, Key("F4", false, true)}, "Windows system shortcuts cannot be used for automatic screenshots"},
      {"Alt+Tab", {true, 30, Key("Tab", false, true)}, "Windows system shortcuts cannot be used for automatic screenshots"},
      {"Alt+Escape", {true, 30, Key("Escape", false, true)},
       "Windows system shortcuts cannot be used for automatic screenshots"},
      {"Ctrl+Escape", {true, 30, Key("Escape", true)}, "Windows system shortcuts cannot be used for automatic screenshots"},
      {"Ctrl+Alt+Delete", {true, 30, Key("Delete", true, true)},
       "Windows system shortcuts cannot be used for automatic screenshots"},
      {"Ctrl+Delete", {true, 30, Key("Delete", true)}, nullptr},
      {"Shift+Escape", {true, 30, Key("Escape", false, false, true)}, nullptr},
      {"Ctrl+Shift+F4", {true, 30, Key("F4", true, false, true)}, nullptr},
      {"empty code", {true, 30, Key("")}, "unsupported screenshot key: "},
      {"Windows key", {true, 30, Key("MetaLeft")}, "unsupported screenshot key: MetaLeft"},
      {"F25", {true, 30, Key("F25")}, "unsupported screenshot key: F25"},
      {"mouse button 5", {true, 30, Mouse(5)}, "unsupported mouse button"},
      {"mouse button -1", {true, 30, Mouse(-1)}, "unsupported mouse button"},
      {"mouse button 4", {true, 30, Mouse(4)}, nullptr},
      {"other kind", {true, 30, odd_kind}, "record a keyboard key or mouse button"},
      {"label of 33 characters", {true, 30, long_label}, "screenshot key label is too long"},
      {"label of 32 two-byte characters", {true, 30, wide_label}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalized = c.settings.Normalized();
    if (c.error == nullptr) {
      EXPECT_TRUE(normalized.ok()) << normalized.error().message();
    } else {
      ASSERT_FALSE(normalized.ok());
      EXPECT_EQ(normalized.error().message(), c.error);
    }
  }
}

TEST(NormalizeTest, CanonicalForm) {
  Binding mouse = Mouse(2);
  mouse.code = "KeyP";
  auto m = Settings{true, 0, mouse}.Normalized();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->interval_seconds, 30);
  EXPECT_EQ(m->binding->code, "");
  EXPECT_EQ(m->binding->mouse_button, 2);

  Binding key = Key("KeyP");
  key.mouse_button = 3;
  auto k = Settings{true, 45, key}.Normalized();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->interval_seconds, 45);
  EXPECT_EQ(k->binding->mouse_button, 0);
  EXPECT_EQ(k->binding->code, "KeyP");
}

TEST(KeyTablesTest, VirtualKeysAndScanCodes) {
  const std::pair<const char*, int> virtual_keys[] = {
      {"KeyA", 0x41},  {"KeyZ", 0x5A},        {"Digit0", 0x30},        {"Digit9", 0x39}, {"Numpad0", 0x60},
      {"Numpad9", 0x69}, {"F1", 0x70},        {"F12", 0x7B},           {"F24", 0x87},    {"PrintScreen", 0x2C},
      {"CapsLock", 0x14}, {"NumpadEnter", 0x0D}, {"IntlBackslash", 0xE2}, {"Quote", 0xDE}, {"Backspace", 0x08}};
  for (const auto& [code, vk] : virtual_keys) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(VirtualKeyCode(code).has_value());
    EXPECT_EQ(*VirtualKeyCode(code), vk);
  }
  for (const char* code : {"", "Key", "Keya", "KeyAA", "F0", "F25", "F01", "Digit10", "Numpad", "MetaLeft", "f12"}) {
    EXPECT_FALSE(VirtualKeyCode(code).has_value()) << code;
  }
  const std::pair<const char*, int> scans[] = {
      {"KeyQ", 0x10}, {"KeyP", 0x19}, {"KeyA", 0x1E},  {"KeyL", 0x26},   {"KeyZ", 0x2C},          {"KeyM", 0x32},
      {"Digit1", 0x02}, {"Digit9", 0x0A}, {"Digit0", 0x0B}, {"Minus", 0x0C}, {"IntlBackslash", 0x56}, {"Slash", 0x35}};
  for (const auto& [code, scan] : scans) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(PhysicalScanCode(code).has_value());
    EXPECT_EQ(*PhysicalScanCode(code), scan);
  }
  for (const char* code : {"F12", "PrintScreen", "Numpad1", "Space", "Enter"}) {
    EXPECT_FALSE(PhysicalScanCode(code).has_value()) << code;
  }
}

// Stands in for MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX) on a US layout.
std::uint32_t UsScanOf(std::uint32_t vk) {
  switch (vk) {
    case 0xA2: return 0x1D;    // left Ctrl
    case 0xA4: return 0x38;    // left Alt
    case 0xA0: return 0x2A;    // left Shift
    case 0x7B: return 0x58;    // F12
    case 0x2E: return 0xE053;  // Delete
    case 0x0D: return 0x1C;    // Enter
    default: return 0;
  }
}

InputRecord KeyDown(std::uint16_t scan, bool extended = false) {
  return {InputRecord::Type::kKeyboard, scan, kKeyEventScanCode | (extended ? kKeyEventExtendedKey : 0u), 0};
}
InputRecord KeyUp(std::uint16_t scan, bool extended = false) {
  return {InputRecord::Type::kKeyboard, scan,
          kKeyEventScanCode | kKeyEventKeyUp | (extended ? kKeyEventExtendedKey : 0u), 0};
}
InputRecord Button(std::uint32_t flags, std::uint32_t data = 0) { return {InputRecord::Type::kMouse, 0, flags, data}; }

TEST(InputRecordsTest, PressAndReleaseOrder) {
  struct Case {
    const char* name;
    Binding binding;
    std::vector<InputRecord> press;
    std::vector<InputRecord> release;
  };
  const Case cases[] = {
      {"Ctrl+F12", Key("F12", true), {KeyDown(0x1D), KeyDown(0x58)}, {KeyUp(0x58), KeyUp(0x1D)}},
      {"PrintScreen is 0x37, extended", Key("PrintScreen"), {KeyDown(0x37, true)}, {KeyUp(0x37, true)}},
      {"Delete maps to an extended code", Key("Delete"), {KeyDown(0x53, true)}, {KeyUp(0x53, true)}},
      {"NumpadEnter is extended", Key("NumpadEnter"), {KeyDown(0x1C, true)}, {KeyUp(0x1C, true)}},
      {"physical key ignores the layout", Key("KeyQ"), {KeyDown(0x10)}, {KeyUp(0x10)}},
      {"Ctrl+Alt+Shift order",
       Key("KeyP", true, true, true),
       {KeyDown(0x1D), KeyDown(0x38), KeyDown(0x2A), KeyDown(0x19)},
       {KeyUp(0x19), KeyUp(0x2A), KeyUp(0x38), KeyUp(0x1D)}},
      {"left button", Mouse(0), {Button(0x0002)}, {Button(0x0004)}},
      {"middle button", Mouse(1), {Button(0x0020)}, {Button(0x0040)}},
      {"right button", Mouse(2), {Button(0x0008)}, {Button(0x0010)}},
      {"Shift+back button",
       [] {
         Binding b = Mouse(3);
         b.shift = true;
         return b;
       }(),
       {KeyDown(0x2A), Button(0x0080, 1)},
       {Button(0x0100, 1), KeyUp(0x2A)}},
      {"forward button", Mouse(4), {Button(0x0080, 2)}, {Button(0x0100, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sequence = BuildInputRecords(c.binding, UsScanOf);
    EXPECT_EQ(sequence.press, c.press);
    EXPECT_EQ(sequence.release, c.release);
  }
}

TEST(InputRecordsTest, HeldInputChecks) {
  // A layout that moves the key at KeyA's position to virtual key 0x51 ("Q", as on AZERTY).
  auto azerty = [](std::uint32_t scan) -> std::uint32_t { return scan == 0x1E ? 0x51 : 0; };
  const std::vector<std::uint16_t> always = {0x11, 0x12, 0x5B, 0x5C};
  auto with = [&](std::vector<std::uint16_t> more) {
    auto keys = always;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  EXPECT_EQ(HeldInputKeys(Key("KeyA"), azerty), with({0x51}));
  EXPECT_EQ(HeldInputKeys(Key("KeyB"), azerty), with({0x42}));  // mapping yields 0: the table's code
  EXPECT_EQ(HeldInputKeys(Key("F12", false, false, true), azerty), with({0x10, 0x7B}));
  EXPECT_EQ(HeldInputKeys(Mouse(2), azerty), with({0x02}));
  EXPECT_EQ(HeldInputKeys(Mouse(3), azerty), with({0x05}));
}

TEST(SettingsJsonTest, ReadsAndWritesThePageRecord) {
  auto parsed = ParseSettings(core::Json::parse(
      R"({"enabled":true,"intervalSeconds":20,"binding":{"kind":"keyboard","code":"F12","ctrl":true,"extra":1}})"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->interval_seconds, 20);
  EXPECT_EQ(*parsed->binding, Key("F12", true));
  EXPECT_EQ(ToJson(*parsed).dump(),
            R"({"enabled":true,"intervalSeconds":20,"binding":{"kind":"keyboard","code":"F12","mouseButton":0,)"
            R"("ctrl":true,"alt":false,"shift":false}})");
  Binding labelled = Mouse(1);
  labelled.key_label = "Mouse 3";
  EXPECT_EQ(ToJson(labelled)["keyLabel"], "Mouse 3");

  auto absent = ParseSettings(core::Json::object());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->interval_seconds, 0);  // absent keys are zero; normalising makes it 30
  EXPECT_FALSE(absent->binding.has_value());

  const std::pair<const char*, const char*> wrong[] = {
      {R"({"enabled":"yes"})", "value of \"enabled\" must be true or false"},
      {R"({"intervalSeconds":12.5})", "value of \"intervalSeconds\" must be a whole number"},
      {R"({"binding":"F12"})", "value of \"binding\" must be an object or null"},
      {R"({"binding":{"kind":1}})", "value of \"binding.kind\" must be a string"},
      {R"({"binding":{"mouseButton":"2"}})", "value of \"binding.mouseButton\" must be a whole number"},
  };
  for (const auto& [text, error] : wrong) {
    auto bad = ParseSettings(core::Json::parse(text));
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().message(), error);
  }
}

}  // namespace
}  // namespace skelda::autoscreenshot
