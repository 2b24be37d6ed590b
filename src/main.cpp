// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090. Takes no arguments and no environment.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/run.h"
#include "manager/gui.h"
#include "platform/signals.h"
#include "supervisor/supervisor.h"

namespace {

// Ends the manager on SIGINT, SIGTERM or SIGHUP without abandoning the
// protection server: a running child is stopped (interrupt, grace period,
// kill) first. A second Ctrl+C during the grace period kills it at once.
void watchShutdownSignals(garrowin::GUI& gui) {
  garrowin::platform::waitShutdownSignal();
  std::thread([&gui] {
    gui.endLogStreams();
    garrowin::shutdownServer(gui);
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();
  for (;;) {
    if (garrowin::platform::waitShutdownSignal() == garrowin::platform::ShutdownSignal::Interrupt)
      garrowin::forceKillNow(gui);
  }
}

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits the mask.
  garrowin::platform::blockShutdownSignals();
  auto gui = garrowin::NewGUI();
  std::thread(watchShutdownSignals, std::ref(*gui)).detach();
  const int status = garrowin::Run(*gui);
  std::fflush(stdout);
  // Threads may still be serving connections: end without destructors.
  std::_Exit(status);
}
