// The App's exported methods, bound by name for the page.
#include <fmt/format.h>

#include "app/app.h"

namespace skelda::app {

namespace {

using bridge::Arg;
using bridge::Reply;
using core::Json;
using core::Result;

}  // namespace

// Registers each page-callable method by name in one registry. The config store and the log bind
// their own methods first, then come the App's own methods, the setup methods, and finally each
// service's methods.
void App::BindMethods(bridge::Registry& r) {
  config_store_.Bind(r);
  log_.Bind(r);
  r.Bind("GetDataDir", [this](const Json&) -> Result<Json> { return Json(GetDataDir()); });
  r.Bind("GetAvailableMaps", [](const Json&) -> Result<Json> { return GetAvailableMaps(); });
  r.Bind("GetVersion", [](const Json&) -> Result<Json> { return Json(GetVersion()); });
  // The hosted party URL and publishable key are read from the global Endpoints object, not from
  // services_.endpoints.
  r.Bind("GetHostedPartyEndpoint", [](const Json&) -> Result<Json> {
    const auto& endpoints = config::Endpoints::Get();
    return Json{{"url", endpoints.supabase_url}, {"publishableKey", endpoints.supabase_publishable_key}};
  });
  r.Bind("GetPlatform", [](const Json&) -> Result<Json> { return Json(GetPlatform()); });
  r.Bind("OpenURL", [this](const Json& args) -> Result<Json> {
    auto url = Arg<std::string>(args, 0, "OpenURL");
    if (!url.ok()) return url.error();
    return Reply(OpenURL(*url));
  });
  r.Bind("OpenCartographBrowser", [this](const Json&) -> Result<Json> { return Reply(OpenCartographBrowser()); });
  r.Bind("StartIntegration", [this](const Json&) -> Result<Json> { return Reply(StartIntegration()); });
  r.Bind("StopIntegration", [this](const Json&) -> Result<Json> { return Reply(StopIntegration()); });
  r.Bind("SetManualMapOverride", [this](const Json& args) -> Result<Json> {
    auto map = Arg<std::string>(args, 0, "SetManualMapOverride");
    if (!map.ok()) return map.error();
    return Reply(SetManualMapOverride(*map));
  });
  r.Bind("ClearManualMapOverride", [this](const Json&) -> Result<Json> { return Reply(ClearManualMapOverride()); });
  // Arguments 0 to 3 are read as numbers and argument 4 as the map name. The first missing or
  // mistyped argument returns its error before InjectPosition runs.
  r.Bind("InjectPosition", [this](const Json& args) -> Result<Json> {
    double numbers[4];
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = Arg<double>(args, i, "InjectPosition");
      if (!n.ok()) return n.error();
      numbers[i] = *n;
    }
    auto map = Arg<std::string>(args, 4, "InjectPosition");
    if (!map.ok()) return map.error();
    return Reply(InjectPosition(numbers[0], numbers[1], numbers[2], numbers[3], *map));
  });
  // Plain getters return Json directly, while methods answering a Status or Result go through
  // Reply.
  r.Bind("IsRunning", [this](const Json&) -> Result<Json> { return Json(IsRunning()); });
  r.Bind("GetStatus", [this](const Json&) -> Result<Json> { return GetStatus(); });
  r.Bind("ValidateQuestToken", [this](const Json&) -> Result<Json> { return Reply(ValidateQuestToken()); });
  r.Bind("GetQuestProgress", [this](const Json&) -> Result<Json> { return GetQuestProgress(); });
  r.Bind("TestConnection", [this](const Json&) -> Result<Json> { return Reply(TestConnection()); });
  BindSetupMethods(r);
  hosted_party_.Bind(r);
  overlay_.Bind(r);
  local_party_.Bind(r);
  central_party_.Bind(r);
  notices_.Bind(r);
  updates_.Bind(r);
  screenshots_.Bind(r);
  map_window_.Bind(r);
}

}  // namespace skelda::app
