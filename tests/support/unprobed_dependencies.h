// The manager's own wiring of a supervisor, without the web probe: port 8080
// may be anyone's on a shared machine, and only the probe's tests want one.
#pragma once
#include "app/run.h"
#include "manager/gui.h"

namespace testing_support {

inline garrowin::Supervisor::Dependencies unprobedDependencies(garrowin::GUI& gui, garrowin::SharedParts& parts) {
  garrowin::Supervisor::Dependencies deps = garrowin::supervisorDependencies(gui, parts);
  deps.serverPort.clear();
  return deps;
}

// The same on `clock` instead of the system's.
inline garrowin::Supervisor::Dependencies unprobedDependenciesOn(garrowin::GUI& gui, garrowin::SharedParts& parts,
                                                                 garrowin::platform::Clock& clock) {
  return {gui, gui, parts.tasks, parts.configHistory, gui.configPath, parts.baseDir, "", clock, &parts.events};
}

}  // namespace testing_support
