// The operator's event command (--on-event COMMAND): run once for each
// supervision event, one at a time and in order, on a runner thread of its
// own that holds no lock of the manager, so that a slow command never
// delays a start, a stop or a restart (the events wait in the hub's
// bounded queue meanwhile, event_hub.h).
//
// Each run is `COMMAND` through the system's command interpreter
// (platform::spawnShellCommand: /bin/sh -c, cmd.exe /c) in a process group
// (Windows: a job) of its own, never the server's, with the manager's
// environment plus the event's GARROWIN_* variables (eventEnvironment),
// which only the command gets. Its standard output and error go into the log
// line by line, each line prefixed "[on-event] ". A run is over when the
// interpreter has exited and nothing of its group is left; one that is not
// over kTimeLimit after its start is ended with its whole group, and that is
// logged. A run that fails (a non-zero status, or no launch) is logged with
// its status and not run again.
//
// The run is the protection server's (child_run.h): the spawn, a reader for
// each stream and the exit's waiter on threads of `startThread`, and the
// end of the group by the policy of the time limit (EndPolicy::killAt).
//
// Lock: one mutex of its own between the runner and stop(); under it stop()
// cuts the run in progress (whose lock is a leaf).
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/event_hub.h"
#include "manager/log_sink.h"
#include "manager/supervision_event.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/status.h"
#include "platform/thread_start.h"
#include "supervisor/child_run.h"

namespace garrowin {

// The variables a command gets for `event`: GARROWIN_EVENT, GARROWIN_STATUS,
// GARROWIN_PID and GARROWIN_EXIT ("" when there is none), GARROWIN_MESSAGE,
// GARROWIN_TIME (ISO 8601 with the offset) and GARROWIN_PANEL (`panel`).
// Always all seven, so that none can come from the manager's own environment.
std::vector<std::pair<std::string, std::string>> eventEnvironment(const SupervisionEvent& event,
                                                                  const std::string& panel);

class EventCommand {
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};
  static constexpr const char* kOutputPrefix = "[on-event] ";

  // `events`, `log` and `clock` (the time limit's) must outlive it; threads
  // (the runner's and each run's exit waiter) come from `startThread`.
  EventCommand(EventHub& events, LogSink& log, platform::Clock& clock, std::string command, std::string panel,
               platform::ThreadStarter startThread = platform::startThread);
  // stop().
  ~EventCommand();
  EventCommand(const EventCommand&) = delete;
  EventCommand& operator=(const EventCommand&) = delete;

  // Opens the hub's queue and starts the runner; an error when no thread
  // can be had (then no command runs, and the events are not queued).
  Status start();
  // Ends the runner: the run in progress is ended with its group, and what
  // waits in the queue is not run. Waits for the runner's end.
  void stop();

  // One run for `event`, on the caller's thread, to its end or the time
  // limit; what the runner does with each event it takes.
  EventHub::CommandOutcome run(const SupervisionEvent& event);

 private:
  void serve();

  EventHub& events_;
  LogSink& log_;
  platform::Clock& clock_;
  const std::string command_;
  const std::string panel_;
  const platform::ThreadStarter startThread_;

  mutable Mutex mu_;  // a leaf (a run's own lock is taken under it by stop())
  std::condition_variable changed_;  // with mu_: stop(), the runner's end
  bool stopping_ GW_GUARDED_BY(mu_) = false;
  bool serving_ GW_GUARDED_BY(mu_) = false;
  std::shared_ptr<ChildRun> current_ GW_GUARDED_BY(mu_);  // the run in progress, for stop() to cut
};

}  // namespace garrowin
