// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090 (or the port of --port). Reads no
// environment; the options are those of app/options.h.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "app/options.h"
#include "app/run.h"
#include "manager/gui.h"
#include "platform/arguments.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "supervisor/event_command.h"
#include "supervisor/supervisor.h"

namespace {

struct Manager {
  garrowin::GUI& gui;
  garrowin::Supervisor& supervisor;
  bool eventCommand = false;
};

// How long the manager's end waits for the event command to tell of it.
constexpr std::chrono::seconds kEventDrain{5};

[[noreturn]] void shutDown(Manager& m) {
  m.gui.endStreams();
  m.supervisor.shutdown();
  if (m.eventCommand) {
    // The stopped event comes from the child's monitor, a task; then its
    // command runs, within one bound for both.
    const auto until = std::chrono::steady_clock::now() + kEventDrain;
    (void)m.gui.tasks.waitIdleFor(kEventDrain);
    (void)m.gui.events.waitDrained(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// Ends the manager on SIGINT, SIGTERM or SIGHUP without abandoning the
// protection server: a running child is stopped (interrupt, grace period,
// kill) first. A second Ctrl+C during the grace period kills it at once.
// Nothing in here may end the process by an exception: the watcher is the
// only one who hears the shutdown signals.
void watchShutdownSignals(Manager& m) {
  garrowin::platform::waitShutdownSignal();
  try {
    std::thread([&m] { shutDown(m); }).detach();
  } catch (const std::exception&) {
    // No thread for the shutdown: run it here, without the second Ctrl+C.
    shutDown(m);
  }
  for (;;) {
    try {
      if (garrowin::platform::waitShutdownSignal() == garrowin::platform::ShutdownSignal::Interrupt) {
        m.supervisor.forceKillNow();
        // Nor does the end wait for the event command any more.
        m.gui.events.closeQueue();
      }
    } catch (...) {
      // forceKillNow only takes locks; whatever it was, keep listening.
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A command line that is wrong starts nothing: no thread, no listener.
  const auto parsed = garrowin::parseOptions(garrowin::platform::programArguments(argc, argv));
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "garrowin-gui: %s\n%s", parsed.error.c_str(), garrowin::usageText());
    return 2;
  }
  const garrowin::Options& options = parsed.options;
  if (options.action == garrowin::Options::Action::Help) {
    std::fputs(garrowin::usageText(), stdout);
    return 0;
  }
  if (options.action == garrowin::Options::Action::Version) {
    std::printf("garrowin-gui %s\n", GARROWIN_VERSION);
    return 0;
  }
  if (options.service || options.action == garrowin::Options::Action::InstallService ||
      options.action == garrowin::Options::Action::UninstallService) {
    std::fprintf(stderr, "garrowin-gui: the service options are for Windows; on Linux, use the systemd unit\n%s",
                 garrowin::usageText());
    return 2;
  }

  // Before any thread exists, so that every thread inherits the mask.
  garrowin::platform::blockShutdownSignals();
  auto gui = garrowin::NewGUI();
  gui->guiPort = options.port;  // before serving: read without a lock afterwards
  garrowin::Supervisor supervisor(garrowin::supervisorPorts(*gui));
  if (options.keepRunning) (void)supervisor.restartPolicy().setKeepRunning(true);
  // Lives until the process ends (_Exit): never destroyed.
  garrowin::EventCommand* eventCommand = nullptr;
  if (!options.onEvent.empty()) {
    eventCommand = new garrowin::EventCommand(gui->events, *gui, garrowin::platform::systemClock(), options.onEvent,
                                              "http://127.0.0.1:" + options.port);
    if (const garrowin::Status started = eventCommand->start(); !started.ok())
      gui->appendLog("ERROR: Failed to start a background task: " + started.message() + " (no event command)");
  }
  Manager manager{*gui, supervisor, eventCommand != nullptr};
  try {
    std::thread(watchShutdownSignals, std::ref(manager)).detach();
  } catch (const std::exception&) {
    // Nobody would hear Ctrl+C: let the signals end the manager as they
    // would end any program (the child still gets its parent-death interrupt).
    garrowin::platform::unblockShutdownSignals();
  }
  const int status = garrowin::Run(*gui, supervisor, garrowin::RunOptions{options.openBrowser, options.startServer});
  std::fflush(stdout);
  // Threads may still be serving connections: end without destructors.
  std::_Exit(status);
}
