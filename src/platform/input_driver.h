// The platform's driver for automatic screenshots.
//
// Windows: the game's window is found in the foreground by its process image,
// and the binding is pressed with SendInput. Linux: the game never runs here,
// so the driver reports that it is not the active window and presses nothing.
#pragma once

#include <memory>

#include "autoscreenshot/driver.h"

namespace skelda::platform {

std::shared_ptr<autoscreenshot::Driver> NewInputDriver();

}  // namespace skelda::platform
