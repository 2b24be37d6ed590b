// One launch of the protection server: the unit that everything watching a
// child is given and checks. The supervisor makes one per child it starts
// (under procMu, right after the spawn) and tells its start and its end to
// the watchers (supervisor/launch_events.h), and gives it to the output
// readers (for dev mode). Each keeps the number of the launch it is on and
// does nothing for any other, so a watcher of an earlier child can never
// act on a later one.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "manager/actor.h"

namespace garrowin {

struct Launch {
  std::uint64_t number = 0;  // 1, 2, ... over the manager's run; 0 only before the first
  std::chrono::steady_clock::time_point at;  // on the supervisor's clock
  std::int64_t startedAt = 0;                // epoch seconds
  // The operator's requests counted when it was launched: a request since
  // means its end is not restarted automatically.
  std::uint64_t requests = 0;
  // Who started it: the account whose request did, or "service".
  std::string actor = kServiceActor;
  bool operator==(const Launch&) const = default;
};

}  // namespace garrowin
