#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "platform/mutex.h"
#include "platform/windows/console_events.h"

namespace garrowin::platform {
namespace {

Mutex mu;  // a leaf
std::condition_variable arrived;  // with mu
std::deque<ShutdownSignal> pending GW_GUARDED_BY(mu);
std::atomic<bool> ignoring{false};  // set once, by a service

void post(std::initializer_list<ShutdownSignal> signals) {
  MutexLock lock(mu);
  for (ShutdownSignal s : signals) pending.push_back(s);
  arrived.notify_all();
}

// Runs on a thread the system creates for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (ignoring.load()) return TRUE;
  switch (event) {
    case CTRL_C_EVENT:
      post({ShutdownSignal::Interrupt});
      return TRUE;
    case CTRL_BREAK_EVENT:
      post({ShutdownSignal::Terminate});
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process a few seconds after this event, too soon
      // for the grace period: the stop begins and is cut short at once, as a
      // second Ctrl+C would cut it. Returning would end the process now, so
      // the handler waits for the manager's own exit.
      post({ShutdownSignal::Hangup, ShutdownSignal::Interrupt});
      ::Sleep(10000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void windows::ignoreConsoleEvents() { ignoring.store(true); }

void windows::postShutdownSignal(ShutdownSignal signal) { post({signal}); }

void blockShutdownSignals() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

// Without the handler the console events end the process, as they end any program.
void unblockShutdownSignals() { ::SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

ShutdownSignal waitShutdownSignal() {
  MutexLock lock(mu);
  while (pending.empty()) lock.wait(arrived);
  ShutdownSignal s = pending.front();
  pending.pop_front();
  return s;
}

ThreadSignalMask::ThreadSignalMask() : mask_{} {}

void ThreadSignalMask::restore() const {}

void raiseShutdownSignal(ShutdownSignal) {}

}  // namespace garrowin::platform
