// The manager, assembled and ended in one place. main.cpp parses the command
// line and calls Run; Run builds every part below in this order, owns each
// one, serves the panel and ends them all (`ManagerParts` in run.cpp):
//
//   GUI record      the status, the log ring, the tasks, the configuration
//                   history, the supervision events, the settings
//   journal echo    the log's copy to the journal (under systemd only), before any line
//   log file        --log-file's consumer of the log (its writer thread)
//   history store   the configuration's earlier versions beside it
//   supervisor      the protection server's child, its procedures and monitor
//   event command   --on-event's runner, fed by the record's event hub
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
#include "platform/groups.h"
#include "supervisor/supervisor.h"

namespace garrowin {

struct GUI;
class Supervisor;

// The supervisor's view of `gui`: its status, log, tasks, history and paths.
Supervisor::Dependencies supervisorDependencies(GUI& gui);

// The routes on `gui` and its supervisor, in the order of the route table.
// With `swap`, the swap's own routes too (app/manager_swap.h).
http::Router buildRouter(GUI& gui, Supervisor& supervisor, ManagerSwap* swap = nullptr);

// What the server hands every request to: the routes behind the Host and
// Origin check.
http::RequestHandler buildHandler(GUI& gui, Supervisor& supervisor, ManagerSwap* swap = nullptr);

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
// standard error); it returns 1 only when the log file cannot be opened,
// before anything is bound or started.
int Run(const Options& options, const RunContext& context);

}  // namespace garrowin
