// Wall-clock texts: the local time of day for log lines and the HTTP date.
#pragma once
#include <cstdint>
#include <string>

namespace garrowin::platform {

// Seconds since the Unix epoch, from the system clock.
std::int64_t nowSeconds();

// "HH:MM:SS" of `epochSeconds` in the local time zone. The zone is read from
// the system once and kept for the life of the process; UTC when unknown.
std::string localTimeOfDay(std::int64_t epochSeconds);

// RFC 3339 local time with the zone's offset, e.g. "2026-12-16T13:08:14+01:00"
// ("Z" never: an offset of zero is written "+00:00").
std::string localRfc3339(std::int64_t epochSeconds);

// IMF-fixdate of `epochSeconds`, e.g. "Wed, 16 Dec 2026 00:08:14 GMT".
std::string httpDate(std::int64_t epochSeconds);

}  // namespace garrowin::platform
