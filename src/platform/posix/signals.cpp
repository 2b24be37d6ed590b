#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace garrowin::platform {
namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// Call before starting other threads, which inherit this mask: one without it could take the
// signal, whose default action ends the process.
void blockShutdownSignals() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

// Affects the calling thread only; a signal already pending is delivered before this returns.
void unblockShutdownSignals() {
  sigset_t set = shutdownSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

ShutdownSignal waitShutdownSignal() {
  sigset_t set = shutdownSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGINT: return ShutdownSignal::Interrupt;
      case SIGTERM: return ShutdownSignal::Terminate;
      case SIGHUP: return ShutdownSignal::Hangup;
      default: break;
    }
  }
}

void raiseShutdownSignal(ShutdownSignal signal) {
  const int sig = signal == ShutdownSignal::Interrupt ? SIGINT : signal == ShutdownSignal::Terminate ? SIGTERM : SIGHUP;
  ::kill(::getpid(), sig);
}

static_assert(sizeof(sigset_t) <= 128 && alignof(sigset_t) <= 8);

ThreadSignalMask::ThreadSignalMask() {
  sigset_t* const mask = new (mask_) sigset_t;
  ::pthread_sigmask(SIG_SETMASK, nullptr, mask);
}

void ThreadSignalMask::restore() const {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(mask_), nullptr);
}

}  // namespace garrowin::platform
