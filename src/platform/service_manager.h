// What the system's service manager is told of the manager's life. Linux:
// systemd's notify protocol, when NOTIFY_SOCKET names its socket; Windows:
// the service control manager, when the manager runs as a service. Where no
// service manager listens, each call does nothing.
//
// Any thread may call these (after takeServiceManagerEnvironment); a failed
// send is not the manager's failure and is not reported.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace garrowin::platform {

// The panel is served: the listener is bound.
void notifyReady();
// One line saying what the protection server is doing, at each change.
void notifyStatus(const std::string& line);
// The manager begins to shut down (its server is being stopped).
void notifyStopping();
// The manager is about to replace its image (Linux: RELOADING=1 with the
// monotonic time); the next image, or this one kept, tells notifyReady again
// with `status` (notifyReadyWith).
void notifyReloading();
void notifyReadyWith(const std::string& status);
// What takeServiceManagerEnvironment took, as NAME=value pairs for the
// environment of the next image of this process, which speaks for the same
// service. Empty where no service manager listens.
std::vector<std::pair<std::string, std::string>> serviceManagerEnvironment();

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

// The manager as a service of its own: installed, removed and run under
// the system's service manager (Windows: the service control manager).
// Linux has none of this: its service is a systemd unit written by hand.
namespace garrowin::platform {

// Whether this system runs the manager as a service of its own, so that the
// calls below do anything (Windows).
bool serviceOptionsSupported();

struct ServiceDefinition {
  std::string name;         // the key: "GarrowinManager"
  std::string displayName;  // what the service list shows
  std::string description;
  // After the .exe's own full path, which the service's command line starts with.
  std::vector<std::string> arguments;
};

struct ServiceChange {
  enum class Outcome {
    Done,
    NotAdministrator,  // the service manager refused the change to this account
    Exists,            // install: a service of that name is already there
    Missing,           // uninstall: there is no such service
    Failed,            // anything else: `message` says what
  };
  Outcome outcome = Outcome::Failed;
  std::string message;      // the system's own words for what failed
  std::string commandLine;  // install: the command line registered
  bool stopped = false;     // uninstall: the service was running and was stopped
  std::string note;         // install: a part of the setting this system does not take
};

// Registers `service` to start at boot as LocalSystem, restarted 5 s after
// each failure (also an end with an exit code of its own). Changes nothing
// unless it all succeeds.
ServiceChange installService(const ServiceDefinition& service);

// Stops the service called `name` when it runs (calling `stopping` first),
// waits for its stop and removes it.
ServiceChange uninstallService(const std::string& name, const std::function<void()>& stopping);

// Connects this process to the service manager as the service `name` and
// runs `body` as its work; the service is START_PENDING until notifyReady.
// Console events no longer end the manager (its stop comes from the service
// manager, and arrives as a Terminate shutdown signal), and a hidden console
// of its own is made, so that the children it starts share it and can be
// sent Ctrl+Break. `body` may end the process itself after notifyStopped;
// when it returns, its value is the service's exit code and *exitStatus.
// NotFound when the process was not started by the service manager (run by
// hand from a console).
Status runService(const std::string& name, const std::function<int()>& body, int* exitStatus);

// The manager has ended with `exitCode` (0: stopped as asked): the service is
// STOPPED. Call only once the protection server and its group are gone.
void notifyStopped(int exitCode);

// The manager cannot go on (a busy port, a log file that cannot be opened):
// `line` says why. Under the Windows service manager it goes to the
// Application event log, since a service has no console to print it on.
void notifyFailure(const std::string& line);

}  // namespace garrowin::platform
