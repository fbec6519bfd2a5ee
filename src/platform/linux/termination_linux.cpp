// Termination requests on Linux: SIGINT and SIGTERM, taken by a handler that
// writes to a pipe which WaitForTermination reads.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/termination.h"

namespace skelda::platform {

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

void WaitForTermination() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  char byte = 0;
  while (termination_pipe[0] >= 0 && read(termination_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void RequestTermination() { ::kill(::getpid(), SIGTERM); }

}  // namespace skelda::platform
