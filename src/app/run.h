// Wiring: routes, listener, browser task, banner, serving.
#pragma once
#include <string>

#include "http/router.h"

namespace garrowin {

struct GUI;

// The eight routes on `gui`, in the order of the route table.
http::Router buildRouter(GUI& gui);

struct RunOptions {
  bool openBrowser = true;
};

// Raises the open-file limit, builds the server, starts the browser task,
// prints the banner and serves.
// Returns 0 when serving was closed, or 1 after writing
// "Server error: <description>" to standard error.
int Run(GUI& gui, const RunOptions& options = {});

}  // namespace garrowin
