/*
 * Joins the GUI state and the supervisor to an HTTP server on the loopback address and runs it
 * until serving ends. A connection is screened by account, and its requests then pass the Host and
 * Origin check before the router picks a handler. The handlers hold plain references to the GUI
 * and the supervisor, so both must outlive the server. In Run the order matters: readiness is told
 * and the start requested only after the port is bound, and the notifier is stopped while the
 * server it reads still exists.
 */
#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "api/event_kinds.h"
#include "api/handlers.h"
#include "api/log_stream.h"
#include "api/logs_reply.h"
#include "api/metrics.h"
#include "app/account_guard.h"
#include "app/request_guard.h"
#include "app/service_notifier.h"
#include "http/server.h"
#include "manager/gui.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/limits.h"
#include "platform/peer.h"
#include "platform/service_manager.h"

namespace garrowin {

// The values are matched by position, so their order must follow Supervisor::Dependencies. `gui`
// fills the first two places, in two roles.
Supervisor::Dependencies supervisorDependencies(GUI& gui) {
  return {gui, gui, gui.tasks, gui.configHistory, gui.configPath, gui.baseDir,
          gui.serverPort, platform::systemClock(), &gui.events};
}

http::Router buildRouter(GUI& gui, Supervisor& supervisor) {
  http::Router router;
  // This and the two adapters below differ only in what the handler is given. The function pointer
  // is captured by value, since the adapter's parameter is gone when a request comes; the
  // long-lived objects are captured by reference.
  auto on = [&gui](void (*handler)(GUI&, const http::Request&, http::Response&)) {
    return [&gui, handler](const http::Request& req, http::Response& res) { handler(gui, req, res); };
  };
  auto control = [&supervisor](void (*handler)(Supervisor&, const http::Request&, http::Response&)) {
    return [&supervisor, handler](const http::Request& req, http::Response& res) { handler(supervisor, req, res); };
  };
  auto both = [&gui, &supervisor](void (*handler)(GUI&, Supervisor&, const http::Request&, http::Response&)) {
    return [&gui, &supervisor, handler](const http::Request& req, http::Response& res) {
      handler(gui, supervisor, req, res);
    };
  };
  router.handle("/api/status", both(api::handleStatus));
  router.handle("/api/start", control(api::handleStart));
  router.handle("/api/stop", control(api::handleStop));
  router.handle("/api/restart", control(api::handleRestart));
  // Shared ownership lets the cache live as long as its route, and copies of the route use the
  // same one.
  auto logs = std::make_shared<api::LogsReplyCache>();
  router.handle("/api/logs", [&gui, logs](const http::Request& req, http::Response& res) {
    logs->handle(gui, req, res);
  });
  router.handle("/api/config", on(api::handleConfig));
  router.handle("/api/config/save", on(api::handleConfigSave));
  router.handle("/api/config/check", on(api::handleConfigCheck));
  router.handle("/api/config/history", on(api::handleConfigHistory));
  router.handle("/api/config/history/", on(api::handleConfigHistory));
  router.handle("/api/config/restore", on(api::handleConfigRestore));
  // One cap for the streams of every kind.
  auto slots = std::make_shared<api::StreamSlots>();
  // The stream objects are handed `*slots`, not the shared pointer. That is why both stream routes
  // also capture `slots` without using it: the capture keeps the cap alive as long as the streams.
  auto logStreams = std::make_shared<api::LogStreams>(*slots);
  router.handle("/api/logs/stream", [&gui, slots, logStreams](const http::Request& req, http::Response& res) {
    logStreams->handle(gui, req, res);
  });
  auto events = std::make_shared<api::EventStreams>(*slots, api::eventKinds(gui, supervisor));
  router.handle("/api/events", [&gui, slots, events](const http::Request& req, http::Response& res) {
    events->handle(gui, req, res);
  });
  router.handle("/api/supervision", both(api::handleSupervision));
  router.handle("/metrics", [&gui, &supervisor](const http::Request& req, http::Response& res) {
    api::handleMetrics(gui, supervisor, GARROWIN_VERSION, req, res);
  });
  router.handle("/api/resources", control(api::handleResources));
  router.handle("/", on(api::handleIndex));
  return router;
}

http::RequestHandler buildHandler(GUI& gui, Supervisor& supervisor) {
  // The router lives on the heap so that the handler, when copied, still dispatches through one
  // and the same router.
  auto router = std::make_shared<http::Router>(buildRouter(gui, supervisor));
  return guardRequests([router](http::Request& req, http::Response& res) { router->dispatch(req, res); });
}

int Run(GUI& gui, Supervisor& supervisor, const RunOptions& options) {
  // The connection cap is derived from this limit (see http::connectionCap).
  if (const Status raised = platform::raiseOpenFileLimit(); !raised.ok())
    gui.appendLog("Open-file limit left as it is: " + raised.message());
  http::ServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.port = gui.guiPort;
  // Shared, because the screen callback below keeps using the guard for as long as the server
  // holds it.
  auto guard = std::make_shared<AccountGuard>(
      platform::servedAccountIds(), [&gui](std::string_view line) { gui.appendWarning(line); },
      platform::lookUpPeer, platform::systemClock(), options.allowGroups);
  // Under a watchdog the accept loop turns twice per ping at least, so that
  // a ping can tell it is alive.
  const auto watchdog = platform::watchdogInterval();
  // Zero means no watchdog, and the pulse keeps its default. An interval of 30 s gives a pulse of
  // 15 s; one of 1 ms would be halved and cut to 0, so it is raised to 1 ms.
  if (watchdog.count() > 0)
    serverOptions.pulse = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2));
  serverOptions.screen = [guard](const platform::TcpEnds& ends) { return guard->screen(ends); };
  http::Server server(serverOptions, buildHandler(gui, supervisor));

  if (options.openBrowser) {
    const std::string url = "http://127.0.0.1:" + gui.guiPort;
    // Like every background task; without a thread there is no browser,
    // and the panel is still served.
    const Status started = gui.tasks.spawn([url] {
      // The task is spawned before listen() is called below, and the wait gives the port time to
      // open first. The URL is captured by value because the task can outlast this block.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Nothing to tell when no browser opens: the banner gives the address.
      (void)platform::openUrl(url);
    });
    if (!started.ok()) gui.appendLog("ERROR: Failed to start a background task: " + started.message());
  }

  std::printf("Garrowin Manager running at http://127.0.0.1:%s\n", gui.guiPort.c_str());
  std::printf("Press Ctrl+C to exit\n");
  // Output to a pipe or a file is buffered in blocks, and serve() may not return for a long time,
  // so the banner is pushed out now.
  std::fflush(stdout);

  // `served` carries the result through the rest of the function. When listening fails, the ready
  // notice, the start request, the notifier and serving are all skipped, and the failure is
  // reported at the end.
  Status served = server.listen();
  // The port accepts from here on (connections wait in the backlog).
  if (served.ok()) platform::notifyReady();
  if (served.ok() && options.startServer) {
    // The Start button's own request: its refusals and failures are logged
    // and shown in the status, and the panel is served either way.
    (void)supervisor.requestStart();
  }
  // Declared out here because it has to be stopped after serving ends. It stays null without a
  // listening service manager or when its start fails, and the panel is served all the same.
  std::shared_ptr<ServiceNotifier> notifier;
  if (served.ok() && platform::serviceManagerListens()) {
    Status failed;
    notifier = startServiceNotifier(gui, supervisor, [&server] { return server.turns(); }, &failed);
    if (!notifier) gui.appendLog("ERROR: Failed to start a background task: " + failed.message());
  }
  // Blocks until serving ends. A failure here takes the same way out as one from listen().
  if (served.ok()) served = server.serve();
  // It reads the server, which ends with this function.
  if (notifier) notifier->stop();
  if (!served.ok()) {
    std::fprintf(stderr, "Server error: %s\n", served.message().c_str());
    // The service manager gets the same text as standard error, so the reason shows in either
    // place.
    platform::notifyFailure("Server error: " + served.message());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace garrowin
