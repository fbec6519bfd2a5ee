#include "shell/headless.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include "bridge/loopback.h"

namespace skelda::shell {

extern const bridge::Asset kUiAssets[];
extern const std::size_t kUiAssetCount;

namespace {

int termination_pipe[2] = {-1, -1};

void OnTermination(int) {
  char byte = 1;
  (void)!write(termination_pipe[1], &byte, 1);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits until SIGINT or SIGTERM has come (or had come already).
void WaitForTermination() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  char byte = 0;
  while (termination_pipe[0] >= 0 && read(termination_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A handler (not sigwait) takes the signals, so that a thread which some
// library started before main() with the signals unblocked cannot die of them.
void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (termination_pipe[0] >= 0 || pipe(termination_pipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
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
  if (const auto port = app.OverlayPort()) std::cout << "overlay: http://127.0.0.1:" << port << "/" << std::endl;
  std::cout << "bridge: " << (*bridge)->Url() << std::endl;

  WaitForTermination();

  app.Shutdown();
  (*bridge)->Stop();
  return 0;
}

}  // namespace skelda::shell
