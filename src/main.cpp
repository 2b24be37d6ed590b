// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090 (or the port of --port). Reads no
// environment; the options are those of app/options.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/log_file_start.h"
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
  garrowin::LogFile* logFile;  // null without --log-file
};

// The log file's last lines (how the server ended) are written before the
// process ends, unless the disk holds them up for longer than this.
constexpr std::chrono::seconds kLogFileFlush{3};

[[noreturn]] void shutDown(Manager& m) {
  m.gui.endStreams();
  m.supervisor.shutdown();
  if (m.logFile) (void)m.logFile->flush(kLogFileFlush);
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
  const std::vector<std::string> args = garrowin::platform::programArguments(argc, argv);
  const auto parsed = garrowin::parseOptions(args);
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
  std::unique_ptr<garrowin::LogFile> logFile;
  if (!options.logFile.empty()) {
    std::string error;
    logFile = garrowin::startLogFile(options, args, *gui, error);
    if (!logFile) {
      std::fprintf(stderr, "garrowin-gui: %s\n", error.c_str());
      return 1;
    }
  }
  garrowin::Supervisor supervisor(garrowin::supervisorPorts(*gui));
  if (options.keepRunning) (void)supervisor.restartPolicy().setKeepRunning(true);
  Manager manager{*gui, supervisor, logFile.get()};
  try {
    std::thread(watchShutdownSignals, std::ref(manager)).detach();
  } catch (const std::exception&) {
    // Nobody would hear Ctrl+C: let the signals end the manager as they
    // would end any program (the child still gets its parent-death interrupt).
    garrowin::platform::unblockShutdownSignals();
  }
  const int status = garrowin::Run(*gui, supervisor, garrowin::RunOptions{options.openBrowser, options.startServer});
  if (logFile) (void)logFile->flush(kLogFileFlush);
  std::fflush(stdout);
  // Threads may still be serving connections: end without destructors.
  std::_Exit(status);
}
