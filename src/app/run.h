// The manager, assembled and ended in one place. main.cpp parses the command
// line and calls Run; Run builds every part below in this order, owns each
// one, serves the panel and ends them all (`ManagerParts` in run.cpp):
//
//   GUI record      the status, the log ring and its consumers, the settings
//   shared parts    the background tasks, the configuration history, the
//                   supervision events, where the server is looked for
//   journal echo    the log's copy to the journal (under systemd only), before any line
//   log file        --log-file's consumer of the log (its writer thread)
//   history store   the configuration's earlier versions beside it
//   supervisor      the protection server's child, its procedures and monitor
//   event command   --on-event's runner, fed by the shared event hub
//   swap            the upgrade in place (app/manager_swap.h); in an image
//                   that took over, the ring and the supervision come from
//                   the last image before anything runs
//   signal watcher  a thread that turns SIGINT/SIGTERM/SIGHUP into the end
//   HTTP server     the routes behind the Host/Origin and account guards
//   notifier        the status and the watchdog's pings for a service manager
//
// The end is one procedure (endManager): streams closed, the history told,
// the child and its group stopped, the event command drained, the log file
// flushed, the service manager told, and the process ended without
// destructors (connection threads may still be serving).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/manager_swap.h"
#include "app/options.h"
#include "http/connection.h"
#include "http/router.h"
#include "manager/config_history.h"
#include "manager/event_hub.h"
#include "manager/tasks.h"
#include "platform/groups.h"
#include "platform/thread_start.h"
#include "supervisor/supervisor.h"

namespace garrowin {

struct GUI;
class Supervisor;

// What the assembly owns beside the record, built right after it and ended
// before it (the event hub logs to it): each part goes to those that use it.
// Not movable: the supervisor, the handlers and the event command hold
// references into it.
struct SharedParts {
  // `baseDir` as the record's (GUIOptions); the tasks get their threads
  // from `startThread`.
  explicit SharedParts(GUI& gui, std::string baseDir = "",
                       platform::ThreadStarter startThread = platform::startThread);
  SharedParts(const SharedParts&) = delete;
  SharedParts& operator=(const SharedParts&) = delete;

  // Where the protection server is looked for: the manager's own directory
  // ("": by bare name). Fixed, read without a lock.
  const std::string baseDir;
  // The background tasks (procedures, monitors, readers, the browser).
  TaskGroup tasks;
  // The configuration texts seen during this run and the one that last ran
  // well; its own leaf lock (see config_history.h).
  ConfigHistory configHistory;
  // The supervision events: the newest for the event streams, and the
  // queue of the event command (see event_hub.h); its own leaf lock.
  EventHub events;
};

// The supervisor's view of `gui` and `parts`: the status, the log, the
// tasks, the history, the events and the paths.
Supervisor::Dependencies supervisorDependencies(GUI& gui, SharedParts& parts);

// The routes on `gui`, `parts` and the supervisor, in the order of the route
// table; each handler gets only what it reads. With `swap`, the swap's own
// routes too (app/manager_swap.h).
http::Router buildRouter(GUI& gui, SharedParts& parts, Supervisor& supervisor, ManagerSwap* swap = nullptr);

// What the server hands every request to: the routes behind the Host and
// Origin check.
http::RequestHandler buildHandler(GUI& gui, SharedParts& parts, Supervisor& supervisor, ManagerSwap* swap = nullptr);

// What Run is given besides the options: the command line after the
// program's name (for the log file's start line), the groups of
// --allow-group already resolved, and the directory the manager's files are
// in ("" when unknown: see GUIOptions); this image's version, the path of
// the binary a swap executes (recorded at the first start: /proc/self/exe
// names a replaced file "(deleted)"), and in an image that took over, what
// the last one handed over.
struct RunContext {
  std::vector<std::string> args;
  std::vector<platform::Group> allowGroups;
  std::string baseDir;
  std::string version = GARROWIN_VERSION;
  std::string installedPath{};
  std::shared_ptr<const TakenOver> takenOver{};
};

// Runs the manager of `options` until it ends; call it with the shutdown
// signals blocked (platform::blockShutdownSignals) and before any other
// thread exists. Once it serves, it ends the process itself (status 0 on a
// shutdown signal or a closed server, 1 after "Server error: ..." on
// standard error); it returns 1 only when the log file cannot be opened
// at a fresh start, before anything is bound or started (an image that took
// a running server over goes on without the file).
int Run(const Options& options, const RunContext& context);

}  // namespace garrowin
