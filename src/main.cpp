// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090 (or the port of --port). Reads no
// environment; the options are those of app/options.h.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "app/options.h"
#include "app/run.h"
#include "manager/gui.h"
#include "platform/arguments.h"
#include "platform/signals.h"
#include "supervisor/supervisor.h"

namespace {

struct Manager {
  garrowin::GUI& gui;
  garrowin::Supervisor& supervisor;
};

[[noreturn]] void shutDown(Manager& m) {
  m.gui.endStreams();
  m.supervisor.shutdown();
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
      if (garrowin::platform::waitShutdownSignal() == garrowin::platform::ShutdownSignal::Interrupt)
        m.supervisor.forceKillNow();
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

  // Before any thread exists, so that every thread inherits the mask.
  garrowin::platform::blockShutdownSignals();
  auto gui = garrowin::NewGUI();
  gui->guiPort = options.port;  // before serving: read without a lock afterwards
  garrowin::Supervisor supervisor(garrowin::supervisorDependencies(*gui));
  Manager manager{*gui, supervisor};
  try {
    std::thread(watchShutdownSignals, std::ref(manager)).detach();
  } catch (const std::exception&) {
    // Nobody would hear Ctrl+C: let the signals end the manager as they
    // would end any program (the child still gets its parent-death interrupt).
    garrowin::platform::unblockShutdownSignals();
  }
  const int status = garrowin::Run(*gui, supervisor, garrowin::RunOptions{options.openBrowser});
  std::fflush(stdout);
  // Threads may still be serving connections: end without destructors.
  std::_Exit(status);
}
