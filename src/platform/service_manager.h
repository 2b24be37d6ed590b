// What the system's service manager is told of the manager's life. Linux:
// systemd's notify protocol, when NOTIFY_SOCKET names its socket; Windows:
// the service control manager, when the manager runs as a service. Where no
// service manager listens, each call does nothing.
//
// Any thread may call these (after takeServiceManagerEnvironment); a failed
// send is not the manager's failure and is not reported.
#pragma once
#include <chrono>
#include <string>

namespace garrowin::platform {

// The panel is served: the listener is bound.
void notifyReady();
// One line saying what the protection server is doing, at each change.
void notifyStatus(const std::string& line);
// The manager begins to shut down (its server is being stopped).
void notifyStopping();

// Takes what the service manager put in the environment for this process
// (Linux: NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) and removes it, so that
// no child can speak for the service. Call first thing in main, before any
// thread exists; until then the calls above do nothing. A second call takes
// the environment afresh (tests).
void takeServiceManagerEnvironment();
// Whether a service manager listens to the calls above.
bool serviceManagerListens();
// How often notifyWatchdog() is due: half of the watchdog's timeout, when the
// service manager keeps one on this process (WATCHDOG_USEC set, WATCHDOG_PID
// unset or this process); zero otherwise.
std::chrono::microseconds watchdogInterval();
// The manager is alive: its accept loop turned and the supervisor's state
// could be read within the interval.
void notifyWatchdog();

}  // namespace garrowin::platform
