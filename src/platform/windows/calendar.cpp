#include "platform/calendar.h"

namespace garrowin::platform {

std::tm utcCalendar(std::int64_t epochSeconds) {
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm localCalendar(std::int64_t epochSeconds) {
  // The C runtime reads the zone once (on first use) and keeps it.
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) gmtime_s(&tm, &t);
  return tm;
}

}  // namespace garrowin::platform
