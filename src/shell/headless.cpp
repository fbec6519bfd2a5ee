#include "shell/headless.h"

#include <csignal>
#include <iostream>

#include "bridge/loopback.h"

namespace skelda::shell {

extern const bridge::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunHeadless(app::App& app, const std::string& listen_address) {
  bridge::Registry registry;
  app.BindMethods(registry);
  auto bridge = bridge::LoopbackBridge::Start(registry, listen_address.empty() ? "127.0.0.1:0" : listen_address,
                                              bridge::BridgeToken(), kUiAssets, kUiAssetCount);
  if (!bridge.ok()) {
    std::cerr << "Error: " << bridge.error().message() << std::endl;
    return 1;
  }
  app.Startup(bridge->get());
  std::cout << "bridge: " << (*bridge)->Url() << std::endl;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  sigwait(&set, &signal);

  app.Shutdown();
  (*bridge)->Stop();
  return 0;
}

}  // namespace skelda::shell
