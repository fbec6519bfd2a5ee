// Driver: what the automatic-screenshot controller needs from the operating
// system — whether the game is the active window, and one press of a binding.
//
// The Windows driver injects input with SendInput; the Linux one reports that
// the game is never the active window; tests use fakes. The controller calls
// a driver from its loop task only, so drivers need not be thread-safe
// beyond that. Only standard headers, so the Windows driver can include it.
#pragma once

#include <memory>
#include <string>

#include "autoscreenshot/binding.h"
#include "core/context.h"
#include "core/error.h"

namespace skelda::autoscreenshot {

// The two answers of Press that steer the controller instead of counting as failures.
inline constexpr const char* kNotActiveText = "waiting for Tarkov to be the active window";
inline constexpr const char* kHeldInputText = "waiting for held keys or mouse buttons to be released";
// What Press and Configure answer once the controller is stopping.
inline constexpr const char* kStoppedText = "automatic screenshots have been stopped";
// A SendInput call that injected fewer records than given.
inline constexpr const char* kInputBlockedText =
    "Windows blocked the screenshot input; check that Skelda and Tarkov use the same privilege level";

class Driver {
 public:
  virtual ~Driver() = default;
  // True when the game's window is the active window.
  virtual bool Focused() = 0;
  // Presses and releases `binding` once. `stop` is cancelled when the
  // controller stops; a press in progress then ends early.
  virtual core::Status Press(const std::shared_ptr<core::Context>& stop, const Binding& binding) = 0;
};

}  // namespace skelda::autoscreenshot
