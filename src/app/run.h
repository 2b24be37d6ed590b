// Wiring: routes, listener, browser task, banner, serving.
#pragma once
#include <string>
#include <vector>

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
http::Router buildRouter(GUI& gui, Supervisor& supervisor);

// What the server hands every request to: the routes behind the Host and
// Origin check.
http::RequestHandler buildHandler(GUI& gui, Supervisor& supervisor);

struct RunOptions {
  bool openBrowser = true;
  // Once the listener is bound, start the server as the Start button does.
  bool startServer = false;
  // Groups whose members are served as the manager's own account.
  std::vector<platform::Group> allowGroups;
};

// Raises the open-file limit, builds the server, starts the browser task,
// prints the banner, listens, asks for the server's start when told to,
// tells a service manager that it is ready (and from then on the status and
// the watchdog's pings, see service_notifier.h), and serves.
// Returns 0 when serving was closed, or 1 after writing
// "Server error: <description>" to standard error.
int Run(GUI& gui, Supervisor& supervisor, const RunOptions& options = {});

}  // namespace garrowin
