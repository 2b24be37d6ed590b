// No service manager is spoken to yet.
#include "platform/service_manager.h"

namespace garrowin::platform {

void notifyReady() {}
void notifyStatus(const std::string&) {}
void notifyStopping() {}

}  // namespace garrowin::platform

// ---- The manager as a service of its own (Windows only): nothing here, since
// ---- the systemd unit is the service on this system.
namespace garrowin::platform {

bool serviceOptionsSupported() { return false; }

ServiceChange installService(const ServiceDefinition&) {
  ServiceChange c;
  c.message = "no service manager of this kind here";
  return c;
}

ServiceChange uninstallService(const std::string&, const std::function<void()>&) { return installService({}); }

Status runService(const std::string&, const std::function<int()>&, int*) {
  return Status::error(Status::Code::NotFound, "no service manager of this kind here");
}

void notifyStopped(int) {}
void notifyFailure(const std::string&) {}

}  // namespace garrowin::platform
