/*
 * Gives Linux an input driver that reports no focused window and answers every key press with the
 * not-active error.
 */
#include "platform/input_driver.h"

namespace skelda::platform {

namespace {

class LinuxInputDriver final : public autoscreenshot::Driver {
 public:
  bool Focused() override { return false; }
  core::Status Press(const std::shared_ptr<core::Context>&, const autoscreenshot::Binding&) override {
    return core::Error(autoscreenshot::kNotActiveText);
  }
};

}  // namespace

std::shared_ptr<autoscreenshot::Driver> NewInputDriver() { return std::make_shared<LinuxInputDriver>(); }

}  // namespace skelda::platform
