#include "platform/calendar.h"

namespace garrowin::platform {

std::tm utcCalendar(std::int64_t epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm localCalendar(std::int64_t epochSeconds) {
  // glibc's localtime_r reads the zone once and keeps it, and falls back
  // to UTC when the system cannot tell.
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  return tm;
}

}  // namespace garrowin::platform
