#include "platform/clock.h"

#include <ctime>

#include "platform/calendar.h"

namespace garrowin::platform {
namespace {

std::string twoDigits(int v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

}  // namespace

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string localTimeOfDay(std::int64_t epochSeconds) {
  const std::tm tm = localCalendar(epochSeconds);
  return twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string httpDate(std::int64_t epochSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utcCalendar(epochSeconds);
  return std::string(kDays[tm.tm_wday]) + ", " + twoDigits(tm.tm_mday) + " " + kMonths[tm.tm_mon] +
         " " + std::to_string(tm.tm_year + 1900) + " " + twoDigits(tm.tm_hour) + ":" +
         twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) + " GMT";
}

}  // namespace garrowin::platform
