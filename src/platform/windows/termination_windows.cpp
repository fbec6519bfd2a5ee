// Termination requests on Windows: the console control events, and
// RequestTermination, set one manual-reset event that WaitForTermination waits on.
#include <windows.h>

#include "platform/termination.h"

namespace skelda::platform {

namespace {

HANDLE TerminationEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(TerminationEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockTerminationSignals() {
  static const bool installed = [] {
    TerminationEvent();
    return SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
  }();
  (void)installed;
}

void WaitForTermination() { WaitForSingleObject(TerminationEvent(), INFINITE); }

void RequestTermination() { SetEvent(TerminationEvent()); }

}  // namespace skelda::platform
