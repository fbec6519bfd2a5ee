// Termination requests to this process: Ctrl+C, SIGINT and SIGTERM on Linux;
// Ctrl+C, Ctrl+Break, closing the console and logging off on Windows.
//
// Used by the program's entry point and the headless shell, which waits for
// a request and then shuts the App down in order; the App asks for its own
// shutdown (after an update) through RequestTermination. Free functions;
// thread-safe after BlockTerminationSignals has run on the main thread.
#pragma once

namespace skelda::platform {

// Takes the requests away from their default handling (which would end the
// process at once) so that WaitForTermination sees them. Call first in main,
// before any thread starts; calling it again is harmless.
void BlockTerminationSignals();

// Blocks until a termination request has come (or had come already).
void WaitForTermination();

// Asks this process to shut down as if it had been sent a termination request.
void RequestTermination();

}  // namespace skelda::platform
