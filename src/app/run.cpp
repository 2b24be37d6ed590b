#include "app/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "api/event_kinds.h"
#include "api/handlers.h"
#include "api/log_stream.h"
#include "api/logs_reply.h"
#include "api/metrics.h"
#include "app/account_guard.h"
#include "app/journal_echo.h"
#include "app/log_file_start.h"
#include "app/request_guard.h"
#include "app/service_notifier.h"
#include "http/server.h"
#include "manager/config_history_store.h"
#include "manager/gui.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/limits.h"
#include "platform/peer.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "platform/thread_start.h"
#include "supervisor/event_command.h"

namespace garrowin {

SharedParts::SharedParts(GUI& gui, std::string baseDir, platform::ThreadStarter startThread)
    : baseDir(std::move(baseDir)), tasks(std::move(startThread)), events(gui, gui.changes()) {}

Supervisor::Dependencies supervisorDependencies(GUI& gui, SharedParts& parts) {
  return {gui, gui, parts.tasks, parts.configHistory, gui.configPath, parts.baseDir,
          gui.serverPort, platform::systemClock(), &parts.events};
}

http::Router buildRouter(GUI& gui, SharedParts& parts, Supervisor& supervisor, ManagerSwap* swap) {
  http::Router router;
  // Each handler gets only what it reads.
  const auto config = std::make_shared<api::ConfigFile>(api::ConfigFile{gui.configPath, parts.configHistory, gui});
  auto onConfig = [config](void (*handler)(const api::ConfigFile&, const http::Request&, http::Response&)) {
    return [config, handler](const http::Request& req, http::Response& res) { handler(*config, req, res); };
  };
  auto control = [&supervisor](void (*handler)(Supervisor&, const http::Request&, http::Response&)) {
    return [&supervisor, handler](const http::Request& req, http::Response& res) { handler(supervisor, req, res); };
  };
  auto history = [&history = parts.configHistory](const http::Request& req, http::Response& res) {
    api::handleConfigHistory(history, req, res);
  };
  router.handle("/api/status", [&gui, &supervisor](const http::Request& req, http::Response& res) {
    api::handleStatus(gui, supervisor, req, res);
  });
  // Requests that change what a swap hands over are refused while one runs.
  auto changing = [swap](http::Handler handler) { return swap ? swap->changing(std::move(handler)) : handler; };
  router.handle("/api/start", changing(control(api::handleStart)));
  router.handle("/api/stop", changing(control(api::handleStop)));
  router.handle("/api/restart", changing(control(api::handleRestart)));
  auto logs = std::make_shared<api::LogsReplyCache>();
  router.handle("/api/logs", [&gui, logs](const http::Request& req, http::Response& res) {
    logs->handle(gui, req, res);
  });
  router.handle("/api/config", onConfig(api::handleConfig));
  router.handle("/api/config/save", changing(onConfig(api::handleConfigSave)));
  router.handle("/api/config/check", api::handleConfigCheck);
  router.handle("/api/config/history", history);
  router.handle("/api/config/history/", history);
  router.handle("/api/config/restore", changing(onConfig(api::handleConfigRestore)));
  // One cap for the streams of every kind.
  auto slots = std::make_shared<api::StreamSlots>();
  auto logStreams = std::make_shared<api::LogStreams>(*slots);
  router.handle("/api/logs/stream", [&gui, slots, logStreams](const http::Request& req, http::Response& res) {
    logStreams->handle(gui, req, res);
  });
  auto events = std::make_shared<api::EventStreams>(*slots, api::eventKinds(gui, parts.events, supervisor));
  router.handle("/api/events", [&gui, slots, events](const http::Request& req, http::Response& res) {
    events->handle(gui, req, res);
  });
  router.handle("/api/supervision", changing([&gui, &supervisor](const http::Request& req, http::Response& res) {
                  api::handleSupervision(gui, supervisor, req, res);
                }));
  api::MetricsSources metrics{gui, supervisor, parts.configHistory, parts.events, GARROWIN_VERSION};
  if (swap) {
    metrics.version = swap->version();
    metrics.reloads = [swap] {
      const ReloadCounts c = swap->counts();
      return api::ReloadTotals{c.switched, c.kept, c.refused};
    };
    router.handle("/api/manager", [swap](const http::Request& req, http::Response& res) { swap->handleInfo(req, res); });
    router.handle("/api/manager/reload",
                  [swap](const http::Request& req, http::Response& res) { swap->handleReload(req, res); });
  }
  router.handle("/metrics", [metrics](const http::Request& req, http::Response& res) {
    api::handleMetrics(metrics, req, res);
  });
  router.handle("/api/resources", control(api::handleResources));
  router.handle("/", api::handleIndex);
  return router;
}

http::RequestHandler buildHandler(GUI& gui, SharedParts& parts, Supervisor& supervisor, ManagerSwap* swap) {
  auto router = std::make_shared<http::Router>(buildRouter(gui, parts, supervisor, swap));
  return guardRequests([router](http::Request& req, http::Response& res) { router->dispatch(req, res); });
}

namespace {

// The log file's last lines (how the server ended) are written before the
// process ends, unless the disk holds them up for longer than this.
constexpr std::chrono::seconds kLogFileFlush{3};

// How long the manager's end waits for the event command to tell of it.
constexpr std::chrono::seconds kEventDrain{5};

// Every part of the manager (run.h), in the order Run builds them. They live
// on Run's frame, which the process ends in: endManager ends it without
// destructors. Built before anything is served, read without a lock.
struct ManagerParts {
  std::unique_ptr<JournalEcho> journal;  // before the record: it outlives the record's appends
  std::unique_ptr<GUI> gui;
  std::unique_ptr<SharedParts> shared;
  std::unique_ptr<LogFile> logFile;  // null without --log-file
  std::unique_ptr<ConfigHistoryStore> historyStore;
  std::unique_ptr<Supervisor> supervisor;
  std::unique_ptr<EventCommand> eventCommand;  // null without --on-event
  SwapGate gate;
  std::unique_ptr<ManagerSwap> swap;
};

// The one way out once the manager runs: the child and its group are gone,
// and the log file has their last lines, before the service manager hears
// of the end.
[[noreturn]] void endManager(ManagerParts& m, int status) {
  platform::notifyStopping();
  m.gui->endStreams();
  m.supervisor->shutdown();
  m.shared->configHistory.managerEnding();
  if (m.eventCommand) {
    // The stopped event comes from the child's monitor, a task; then its
    // command runs, within one bound for both.
    const auto until = std::chrono::steady_clock::now() + kEventDrain;
    (void)m.shared->tasks.waitIdleFor(kEventDrain);
    (void)m.shared->events.waitDrained(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  if (m.logFile) (void)m.logFile->flush(kLogFileFlush);
  platform::notifyStopped(status);
  std::fflush(stdout);
  std::_Exit(status);
}

[[noreturn]] void shutDown(ManagerParts& m) { endManager(m, 0); }

// Ends the manager on SIGINT, SIGTERM or SIGHUP without abandoning the
// protection server: a running child is stopped (interrupt, grace period,
// kill) first. A second Ctrl+C during the grace period kills it at once.
// Nothing in here may end the process by an exception: the watcher is the
// only one who hears the shutdown signals.
void watchShutdownSignals(ManagerParts& m) {
  // A signal during a swap is the next image's to carry out.
  while (m.gate.deferSignal(platform::waitShutdownSignal())) {
  }
  if (!platform::startThread([&m] { shutDown(m); }).ok()) {
    // No thread for the shutdown: run it here, without the second Ctrl+C.
    shutDown(m);
  }
  for (;;) {
    try {
      if (platform::waitShutdownSignal() == platform::ShutdownSignal::Interrupt) {
        m.supervisor->forceKillNow();
        // Nor does the end wait for the event command any more.
        m.shared->events.closeQueue();
      }
    } catch (...) {
      // forceKillNow only takes locks; whatever it was, keep listening.
    }
  }
}

// Builds the parts up to the supervisor and the event command. The log
// file's failure to open, with the one line that says so, before anything
// is bound or started; in an image that took a running server over, the
// same failure is logged and the manager goes on without the file.
Status assemble(ManagerParts& m, const Options& options, const RunContext& context) {
  m.gui = std::make_unique<GUI>(GUIOptions{context.baseDir, options.port});
  m.shared = std::make_unique<SharedParts>(*m.gui, context.baseDir);
  const TakenOver* const taken = context.takenOver.get();
  if (taken) m.gui->restoreLog(taken->state.logVersion, taken->state.logLines);
  // Before any line is logged.
  if (platform::stdoutIsJournal()) {
    m.journal = journalEcho();
    m.gui->addLogConsumer(*m.journal);
  }
  if (!options.logFile.empty()) {
    Result<std::unique_ptr<LogFile>> started = startLogFile(options, context.args, *m.gui, context.version);
    if (started.ok()) {
      m.logFile = std::move(started.value());
      if (taken) m.logFile->carryDroppedLines(taken->state.logFileDropped);
    } else if (!taken) {
      return started.status();
    } else {
      // A fresh start refuses a file it cannot open; an image that holds a
      // running server must not end, and its child with it, for that.
      m.gui->appendLog("ERROR: " + started.status().message() + " (the log goes on without its file)");
    }
  }
  if (taken) m.shared->events.carryCounts(taken->state.eventCommands);
  // The configuration's history, read back from beside it (its skipped
  // files logged), then the file as it is now: a change made while no
  // manager ran is recorded as made outside.
  GUI& gui = *m.gui;
  SharedParts& shared = *m.shared;
  m.historyStore = std::make_unique<ConfigHistoryStore>(ConfigHistoryStore::directoryFor(gui.configPath));
  shared.configHistory.keepOnDisk(
      *m.historyStore, {static_cast<std::size_t>(options.historyMaxVersions), options.historyMaxSize}, gui,
      shared.tasks);
  // A swap's last image knew more than the store holds.
  if (taken) shared.configHistory.resume(taken->state.configHistory);
  if (const auto found = ConfigHistory::Text::fromRead(platform::readWholeFile(gui.configPath)))
    shared.configHistory.observe(*found);
  m.supervisor = std::make_unique<Supervisor>(supervisorDependencies(gui, shared));
  if (options.keepRunning) (void)m.supervisor->restartPolicy().setKeepRunning(true);
  if (!options.onEvent.empty()) {
    m.eventCommand = std::make_unique<EventCommand>(shared.events, gui, platform::systemClock(), options.onEvent,
                                                    "http://127.0.0.1:" + options.port);
    if (const Status started = m.eventCommand->start(); !started.ok())
      gui.appendLog("ERROR: Failed to start a background task: " + started.message() + " (no event command)");
  }
  ManagerSwap::Identity identity{context.version, context.installedPath, context.args, 1, {}, {}};
  if (taken) {
    // The old image back on the way back has run twice as many images.
    identity.image = taken->state.image + (taken->refused ? 2 : 1);
    identity.counts = taken->state.counts;
    identity.lastReload = taken->state.lastReload;
  }
  m.swap = std::make_unique<ManagerSwap>(
      ManagerSwap::Parts{gui, *m.supervisor, shared.tasks, shared.configHistory, shared.events, m.logFile.get(), m.gate},
      std::move(identity));
  if (taken) {
    if (const Status adopted = m.supervisor->adopt(taken->state.supervision); !adopted.ok())
      gui.appendLog("ERROR: " + adopted.message());
  }
  return Status();
}

// Raises the open-file limit, builds the server, starts the browser task,
// prints the banner, listens, asks for the server's start when told to,
// tells a service manager that it is ready (and from then on the status and
// the watchdog's pings, see service_notifier.h), and serves. 0 when serving
// was closed, or 1 after writing "Server error: <description>" to standard
// error.
int serve(ManagerParts& m, const Options& options, const RunContext& context) {
  GUI& gui = *m.gui;
  Supervisor& supervisor = *m.supervisor;

  // The connection cap is derived from this limit (see http::connectionCap).
  if (const Status raised = platform::raiseOpenFileLimit(); !raised.ok())
    gui.appendLog("Open-file limit left as it is: " + raised.message());
  http::ServerOptions serverOptions;
  serverOptions.host = "127.0.0.1";
  serverOptions.port = gui.guiPort;
  auto guard = std::make_shared<AccountGuard>(
      platform::servedAccountIds(), [&gui](std::string_view line) { gui.appendWarning(line); },
      platform::lookUpPeer, platform::systemClock(), context.allowGroups);
  // Under a watchdog the accept loop turns twice per ping at least, so that
  // a ping can tell it is alive.
  const auto watchdog = platform::watchdogInterval();
  if (watchdog.count() > 0)
    serverOptions.pulse = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2));
  serverOptions.screen = [guard](const platform::TcpEnds& ends) { return guard->screen(ends); };
  const TakenOver* const taken = context.takenOver.get();
  if (taken) serverOptions.inheritedListener = taken->state.listener;
  http::Server server(serverOptions, buildHandler(gui, *m.shared, supervisor, m.swap.get()));
  m.swap->serving(server);

  // An image that took over has its browser open and its server as it was.
  if (options.openBrowser && !taken) {
    const std::string url = "http://127.0.0.1:" + gui.guiPort;
    // Like every background task; without a thread there is no browser,
    // and the panel is still served.
    const Status started = m.shared->tasks.spawn([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Nothing to tell when no browser opens: the banner gives the address.
      (void)platform::openUrl(url);
    });
    if (!started.ok()) gui.appendLog("ERROR: Failed to start a background task: " + started.message());
  }

  std::printf("Garrowin Manager running at http://127.0.0.1:%s\n", gui.guiPort.c_str());
  std::printf("Press Ctrl+C to exit\n");
  std::fflush(stdout);

  Status served = server.listen();
  // The port accepts from here on (connections wait in the backlog).
  if (served.ok() && taken) {
    if (taken->refused) {
      m.swap->outcome("kept", *taken->refused, context.version, taken->state.toVersion);
      platform::notifyReadyWith("Garrowin Manager " + context.version + ": kept itself: " + *taken->refused);
    } else {
      m.swap->outcome("switched", "", taken->state.fromVersion, context.version);
      platform::notifyReadyWith("Garrowin Manager " + context.version + ": switched from " +
                                taken->state.fromVersion);
    }
  } else if (served.ok()) {
    platform::notifyReady();
  }
  if (served.ok() && options.startServer && !taken) {
    // The Start button's own request: its refusals and failures are logged
    // and shown in the status, and the panel is served either way.
    (void)supervisor.requestStart();
  }
  std::shared_ptr<ServiceNotifier> notifier;
  if (served.ok() && platform::serviceManagerListens()) {
    Result<std::shared_ptr<ServiceNotifier>> started =
        startServiceNotifier(gui, supervisor, [&server] { return server.turns(); });
    if (started.ok())
      notifier = std::move(started.value());
    else
      gui.appendLog("ERROR: Failed to start a background task: " + started.status().message());
  }
  if (served.ok()) served = server.serve();
  // It reads the server, which ends with this function.
  if (notifier) notifier->stop();
  if (!served.ok()) {
    std::fprintf(stderr, "Server error: %s\n", served.message().c_str());
    platform::notifyFailure("Server error: " + served.message());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const Options& options, const RunContext& context) {
  ManagerParts parts;
  if (const Status built = assemble(parts, options, context); !built.ok()) {
    std::fprintf(stderr, "garrowin-gui: %s\n", built.message().c_str());
    std::fflush(stderr);
    platform::notifyFailure(built.message());
    return 1;
  }
  if (!platform::startThread([&parts] { watchShutdownSignals(parts); }).ok()) {
    // Nobody would hear Ctrl+C: let the signals end the manager as they
    // would end any program (the child still gets its parent-death interrupt).
    platform::unblockShutdownSignals();
  }
  // Threads may still be serving connections: end without destructors.
  endManager(parts, serve(parts, options, context));
}

}  // namespace garrowin
