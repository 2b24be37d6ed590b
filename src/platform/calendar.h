// Breaking a time into calendar fields, the one part of the clock texts that
// differs between systems (not part of the platform interface).
#pragma once
#include <cstdint>
#include <ctime>

namespace garrowin::platform {

// Fields of `epochSeconds` in UTC.
std::tm utcCalendar(std::int64_t epochSeconds);

// Fields of `epochSeconds` in the local time zone, which the system reads once
// and keeps; UTC when the zone is unknown.
std::tm localCalendar(std::int64_t epochSeconds);

}  // namespace garrowin::platform
