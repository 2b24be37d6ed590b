// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090 (or the port of --port). The options are
// those of app/options.h; of the environment it reads only what a service
// manager puts there (platform/service_manager.h, platform/journal.h).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/journal_echo.h"
#include "app/log_file_start.h"
#include "app/options.h"
#include "app/run.h"
#include "app/service_install.h"
#include "manager/config_history_store.h"
#include "manager/gui.h"
#include "platform/arguments.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/groups.h"
#include "platform/journal.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "supervisor/event_command.h"
#include "supervisor/supervisor.h"

namespace {

namespace platform = garrowin::platform;

struct Manager {
  garrowin::GUI& gui;
  garrowin::Supervisor& supervisor;
  garrowin::LogFile* logFile;  // null without --log-file
  bool eventCommand = false;
};

// The log file's last lines (how the server ended) are written before the
// process ends, unless the disk holds them up for longer than this.
constexpr std::chrono::seconds kLogFileFlush{3};

// How long the manager's end waits for the event command to tell of it.
constexpr std::chrono::seconds kEventDrain{5};

// The one way out once the manager runs: the child and its group are gone,
// and the log file has their last lines, before the service manager hears
// of the end.
[[noreturn]] void endManager(Manager& m, int status) {
  platform::notifyStopping();
  m.gui.endStreams();
  m.gui.configHistory.managerEnding();
  m.supervisor.shutdown();
  if (m.eventCommand) {
    // The stopped event comes from the child's monitor, a task; then its
    // command runs, within one bound for both.
    const auto until = std::chrono::steady_clock::now() + kEventDrain;
    (void)m.gui.tasks.waitIdleFor(kEventDrain);
    (void)m.gui.events.waitDrained(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  if (m.logFile) (void)m.logFile->flush(kLogFileFlush);
  platform::notifyStopped(status);
  std::fflush(stdout);
  std::_Exit(status);
}

[[noreturn]] void shutDown(Manager& m) { endManager(m, 0); }

// Ends the manager on SIGINT, SIGTERM or SIGHUP without abandoning the
// protection server: a running child is stopped (interrupt, grace period,
// kill) first. A second Ctrl+C during the grace period kills it at once.
// Nothing in here may end the process by an exception: the watcher is the
// only one who hears the shutdown signals.
void watchShutdownSignals(Manager& m) {
  platform::waitShutdownSignal();
  try {
    std::thread([&m] { shutDown(m); }).detach();
  } catch (const std::exception&) {
    // No thread for the shutdown: run it here, without the second Ctrl+C.
    shutDown(m);
  }
  for (;;) {
    try {
      if (platform::waitShutdownSignal() == platform::ShutdownSignal::Interrupt) {
        m.supervisor.forceKillNow();
        // Nor does the end wait for the event command any more.
        m.gui.events.closeQueue();
      }
    } catch (...) {
      // forceKillNow only takes locks; whatever it was, keep listening.
    }
  }
}

// Everything after the command line: the record, the supervisor, the
// shutdown watcher and the panel. Ends the process once it runs; returns 1
// when the log file cannot be opened, before anything is bound or started.
int runManager(const garrowin::Options& options, const std::vector<std::string>& args,
               const std::vector<platform::Group>& allowGroups) {
  // Declared before the record, so that it outlives the record's appends.
  std::unique_ptr<garrowin::JournalEcho> journal;
  std::unique_ptr<garrowin::ConfigHistoryStore> historyStore;
  auto gui = garrowin::NewGUI();
  // Before any line is logged.
  if (platform::stdoutIsJournal()) {
    journal = garrowin::journalEcho();
    gui->addLogConsumer(*journal);
  }
  gui->guiPort = options.port;  // before serving: read without a lock afterwards
  // Before anything is bound or started: a path that cannot be opened ends
  // the manager here.
  std::unique_ptr<garrowin::LogFile> logFile;
  if (!options.logFile.empty()) {
    garrowin::Result<std::unique_ptr<garrowin::LogFile>> started = garrowin::startLogFile(options, args, *gui);
    if (!started.ok()) {
      const std::string& error = started.status().message();
      std::fprintf(stderr, "garrowin-gui: %s\n", error.c_str());
      std::fflush(stderr);
      platform::notifyFailure(error);
      return 1;
    }
    logFile = std::move(started.value());
  }
  // The configuration's history, read back from beside it (its skipped
  // files logged), then the file as it is now: a change made while no
  // manager ran is recorded as made outside.
  historyStore = std::make_unique<garrowin::ConfigHistoryStore>(
      garrowin::ConfigHistoryStore::directoryFor(gui->configPath));
  gui->configHistory.keepOnDisk(
      *historyStore,
      {static_cast<std::size_t>(options.historyMaxVersions), options.historyMaxSize}, *gui, gui->tasks);
  if (const auto found = garrowin::ConfigHistory::Text::fromRead(platform::readWholeFile(gui->configPath)))
    gui->configHistory.observe(*found);
  garrowin::Supervisor supervisor(garrowin::supervisorDependencies(*gui));
  if (options.keepRunning) (void)supervisor.restartPolicy().setKeepRunning(true);
  // Lives until the process ends (_Exit): never destroyed.
  garrowin::EventCommand* eventCommand = nullptr;
  if (!options.onEvent.empty()) {
    eventCommand = new garrowin::EventCommand(gui->events, *gui, platform::systemClock(), options.onEvent,
                                              "http://127.0.0.1:" + options.port);
    if (const garrowin::Status started = eventCommand->start(); !started.ok())
      gui->appendLog("ERROR: Failed to start a background task: " + started.message() + " (no event command)");
  }
  Manager manager{*gui, supervisor, logFile.get(), eventCommand != nullptr};
  try {
    std::thread(watchShutdownSignals, std::ref(manager)).detach();
  } catch (const std::exception&) {
    // Nobody would hear Ctrl+C: let the signals end the manager as they
    // would end any program (the child still gets its parent-death interrupt).
    platform::unblockShutdownSignals();
  }
  const int status = garrowin::Run(*gui, supervisor, garrowin::RunOptions{options.openBrowser, options.startServer, allowGroups});
  // Threads may still be serving connections: end without destructors.
  endManager(manager, status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists (it changes the environment): no child may
  // inherit the service manager's socket or watchdog.
  garrowin::platform::takeServiceManagerEnvironment();
  // A command line that is wrong starts nothing: no thread, no listener.
  const std::vector<std::string> args = platform::programArguments(argc, argv);
  const auto parsed = garrowin::parseOptions(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "garrowin-gui: %s\n%s", parsed.status().message().c_str(), garrowin::usageText());
    return 2;
  }
  const garrowin::Options& options = parsed.value();
  if (options.action == garrowin::Options::Action::Help) {
    std::fputs(garrowin::usageText(), stdout);
    return 0;
  }
  if (options.action == garrowin::Options::Action::Version) {
    std::printf("garrowin-gui %s\n", GARROWIN_VERSION);
    return 0;
  }
  const bool serviceAction = options.service || options.action == garrowin::Options::Action::InstallService ||
                             options.action == garrowin::Options::Action::UninstallService;
  if (serviceAction && !platform::serviceOptionsSupported()) {
    std::fprintf(stderr, "garrowin-gui: the service options are for Windows; on Linux, use the systemd unit\n%s",
                 garrowin::usageText());
    return 2;
  }
  if (options.action == garrowin::Options::Action::InstallService)
    return garrowin::installService(args, stdout, stderr);
  if (options.action == garrowin::Options::Action::UninstallService)
    return garrowin::uninstallService(args, stdout, stderr);

  // An unknown group is a wrong command line too.
  std::vector<garrowin::platform::Group> allowGroups;
  for (const std::string& name : options.allowGroups) {
    garrowin::platform::Group group;
    const garrowin::Status found = garrowin::platform::resolveGroup(name, &group);
    if (!found.ok()) {
      std::fprintf(stderr, "garrowin-gui: --allow-group: %s\n%s", found.message().c_str(),
                   found.notFound() ? garrowin::usageText() : "");
      return found.notFound() ? 2 : 1;
    }
    allowGroups.push_back(group);
  }

  // Before any thread exists, so that every thread inherits the mask.
  platform::blockShutdownSignals();
  if (!options.service) return runManager(options, args, allowGroups);
  int status = 0;
  const garrowin::Status connected =
      platform::runService(
          garrowin::kServiceName, [&options, &args, &allowGroups] { return runManager(options, args, allowGroups); },
          &status);
  if (connected.notFound()) {
    std::fprintf(stderr,
                 "garrowin-gui: --service is for the service manager only; start the service with "
                 "'sc start %s', or run garrowin-gui without --service\n",
                 garrowin::kServiceName);
    return 1;
  }
  if (!connected.ok()) {
    std::fprintf(stderr, "garrowin-gui: %s\n", connected.message().c_str());
    return 1;
  }
  return status;
}
