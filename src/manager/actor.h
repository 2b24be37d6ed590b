// Who made a change: the account of the connection that asked (its name, as
// platform::accountName gives it), or the manager itself. Carried with a
// request into the supervision events, the event command, the log file's
// action lines and the configuration history.
#pragma once
#include <string>
#include <string_view>

namespace garrowin {

// What the manager does by itself: a restart by keep running, a start by
// --start-server, the stop of its own end or of a hung server.
inline constexpr const char* kServiceActor = "service";
// The author of a configuration text found on disk that no request wrote.
inline constexpr const char* kOutsideAuthor = "outside";
// A request that came with no known account (no account screen).
inline constexpr const char* kUnknownActor = "unknown";

// The line of the log file and the journal that records an action:
// "Action by alice: stop".
inline std::string actionLine(std::string_view actor, std::string_view what) {
  std::string line = "Action by ";
  line += actor;
  line += ": ";
  line += what;
  return line;
}

}  // namespace garrowin
