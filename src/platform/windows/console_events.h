// What the service side needs of the console event handler (not part of the
// platform interface).
#pragma once
#include "platform/signals.h"

namespace garrowin::platform::windows {

// From now on every console event is taken and dropped: a service ends only
// when its service manager says so, never by a logoff, by the console's
// system shutdown notice or by a Ctrl+Break that reaches its console.
void ignoreConsoleEvents();

// Hands `signal` to waitShutdownSignal as a console event would.
void postShutdownSignal(ShutdownSignal signal);

}  // namespace garrowin::platform::windows
