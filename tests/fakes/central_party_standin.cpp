// Runs the central party stand-in until SIGTERM or SIGINT, for the end-to-end
// tests. Prints one line "central party: ws://127.0.0.1:PORT/ws" once it
// listens. An optional argument names the port (0, the default, picks one).
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "fakes/central_party_service.h"

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "invalid port %s\n", argv[1]);
    return 2;
  }
  skelda::testing::CentralPartyService service;
  if (auto started = service.Start(static_cast<std::uint16_t>(port)); !started.ok()) {
    std::fprintf(stderr, "failed to start: %s\n", started.error().message().c_str());
    return 1;
  }
  std::printf("central party: %s\n", service.Url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.Stop();
  return 0;
}
