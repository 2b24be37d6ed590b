// Wiring: routes, listener, browser task, banner, serving.
#pragma once
#include <string>

#include "http/connection.h"
#include "http/router.h"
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
};

// Raises the open-file limit, builds the server, starts the browser task,
// prints the banner and serves.
// Returns 0 when serving was closed, or 1 after writing
// "Server error: <description>" to standard error.
int Run(GUI& gui, Supervisor& supervisor, const RunOptions& options = {});

}  // namespace garrowin
