// The signals that ask the manager to end.
//
// On Windows the console events stand in for them: Ctrl+C is Interrupt,
// Ctrl+Break is Terminate, and closing the console (or logging off, or
// shutting down) is Hangup followed at once by Interrupt, since the system
// ends the process a few seconds later: the stop then kills the child
// without waiting out the grace period, as a second Ctrl+C does.
#pragma once

namespace garrowin::platform {

enum class ShutdownSignal { Interrupt, Terminate, Hangup };

// Blocks the shutdown signals in the calling thread (and so in every thread
// it creates afterwards) and ignores SIGPIPE, so that a write to a closed
// socket or pipe returns an error instead of ending the process.
// Call first thing in main, before any thread exists. On Windows it installs
// the console event handler instead.
void blockShutdownSignals();

// Undoes the blocking in the calling thread, so that the shutdown signals
// take their default action (end the process) once more.
void unblockShutdownSignals();

// Waits until one of the blocked shutdown signals arrives.
ShutdownSignal waitShutdownSignal();

// Sends `signal` to this process again, where it stays pending while every
// thread blocks it (a shutdown that came during a swap of the image is then
// carried out by the next image). Windows: nothing.
void raiseShutdownSignal(ShutdownSignal signal);

// The calling thread's signal mask, taken at construction and put back by
// restore() on the same thread: what a thread that runs one work after
// another (thread_start.h) keeps, so that no work leaves a signal it
// blocked or unblocked to the next. Windows threads have no mask: nothing.
class ThreadSignalMask {
 public:
  ThreadSignalMask();
  void restore() const;

 private:
  alignas(8) unsigned char mask_[128];  // a sigset_t
};

}  // namespace garrowin::platform
