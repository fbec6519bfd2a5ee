// AppHarness: one App for the App's suites, started on a data folder and
// driven over its bound methods the way the page drives it, with the events
// to the page recorded. Set `services` before Start; Stop (or the
// destructor) shuts the App down. Start may follow a Stop: the bound methods
// then reach the new App only.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "bridge/registry.h"
#include "fakes/recording_event_sink.h"

namespace skelda::testing {

class AppHarness {
 public:
  explicit AppHarness(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~AppHarness() { Stop(); }

  void Start() {
    registry_ = bridge::Registry();
    app_ = std::make_unique<app::App>(data_dir_, services);
    app_->BindMethods(registry_);
    app_->Startup(&events);
  }
  void Stop() {
    if (app_) app_->Shutdown();
    app_.reset();
  }
  // The running App, for what the page cannot reach (its log, the map link).
  app::App& app() { return *app_; }
  core::Result<core::Json> Call(const std::string& method, core::Json args = core::Json::array()) {
    return registry_.Call(method, args);
  }
  // Whether the application log holds a line of that level and text.
  bool Logged(const std::string& level, const std::string& message) {
    const core::Json logs = *Call("GetLogs");
    for (const auto& entry : logs) {
      if (entry["level"] == level && entry["message"] == message) return true;
    }
    return false;
  }

  app::AppServices services;
  RecordingEventSink events;

 private:
  const std::string data_dir_;
  bridge::Registry registry_;
  std::unique_ptr<app::App> app_;
};

}  // namespace skelda::testing
