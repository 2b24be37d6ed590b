// What the system's service manager is told of the manager's life. Linux:
// systemd's notify protocol, when NOTIFY_SOCKET names its socket; Windows:
// the service control manager, when the manager runs as a service. Where no
// service manager listens, each call does nothing.
//
// Any thread may call these; a failed send is not the manager's failure and
// is not reported.
#pragma once
#include <string>

namespace garrowin::platform {

// The panel is served: the listener is bound.
void notifyReady();
// One line saying what the protection server is doing, at each change.
void notifyStatus(const std::string& line);
// The manager begins to shut down (its server is being stopped).
void notifyStopping();

}  // namespace garrowin::platform
