/*
 * Runs the App without a window. Its methods are bound into a registry, the loopback bridge serves
 * the embedded interface and those methods, the App starts against the bridge, the addresses are
 * printed, and on termination the App shuts down before the bridge stops.
 */
#include "shell/headless.h"

#include <iostream>

#include "bridge/loopback.h"
#include "platform/termination.h"

namespace skelda::shell {

extern const bridge::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

int RunHeadless(app::App& app, const std::string& listen_address) {
  bridge::Registry registry;
  app.BindMethods(registry);
  // An empty address asks for port 0 on loopback, so the system picks a free port that Url() then
  // reports.
  auto bridge = bridge::LoopbackBridge::Start(registry, listen_address.empty() ? "127.0.0.1:0" : listen_address,
                                              bridge::BridgeToken(), kUiAssets, kUiAssetCount);
  if (!bridge.ok()) {
    std::cerr << "Error: " << bridge.error().message() << std::endl;
    return 1;
  }
  app.Startup(bridge->get());
  if (const auto port = app.OverlayPort()) std::cout << "overlay: http://127.0.0.1:" << port << "/" << std::endl;
  std::cout << "bridge: " << (*bridge)->Url() << std::endl;

  platform::WaitForTermination();

  app.Shutdown();
  (*bridge)->Stop();
  return 0;
}

}  // namespace skelda::shell
