// The signals that ask the manager to end.
#pragma once

namespace garrowin::platform {

enum class ShutdownSignal { Interrupt, Terminate, Hangup };

// Blocks the shutdown signals in the calling thread (and so in every thread
// it creates afterwards) and ignores SIGPIPE, so that a write to a closed
// socket or pipe returns an error instead of ending the process.
// Call first thing in main, before any thread exists.
void blockShutdownSignals();

// Undoes the blocking in the calling thread, so that the shutdown signals
// take their default action (end the process) once more.
void unblockShutdownSignals();

// Waits until one of the blocked shutdown signals arrives.
ShutdownSignal waitShutdownSignal();

}  // namespace garrowin::platform
