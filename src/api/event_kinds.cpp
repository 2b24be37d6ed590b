#include "api/event_kinds.h"

#include "api/handlers.h"
#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {

std::vector<EventKind> eventKinds(GUI& gui, Supervisor& supervisor) {
  return {
      {"status", [&] { return renderStatus(gui, gui.getStatus(), supervisor.lastPublishedChildPid(), gui.devModeOn()); }},
      {"supervision", [&] { return renderSupervision(supervisor); }},
      {"resources", [&] { return renderResources(supervisor.resources()); }},
  };
}

}  // namespace garrowin::api
