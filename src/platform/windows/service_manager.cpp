// No service manager is spoken to yet.
#include "platform/service_manager.h"

namespace garrowin::platform {

void notifyReady() {}
void notifyStatus(const std::string&) {}
void notifyStopping() {}

}  // namespace garrowin::platform

// ---- The environment and the watchdog (systemd's): Windows' service
// manager passes nothing in the environment and keeps no watchdog.
namespace garrowin::platform {

void takeServiceManagerEnvironment() {}
bool serviceManagerListens() { return false; }
std::chrono::microseconds watchdogInterval() { return std::chrono::microseconds(0); }
void notifyWatchdog() {}

}  // namespace garrowin::platform
