/*
 * Supplies the machine's clocks and turns epoch seconds into the texts of logs and HTTP. Deadlines
 * run on the steady clock, which a change of the system time does not move; shown times come from
 * the system clock. The text functions break the instant into calendar fields, local or UTC, and
 * pad them with twoDigits; localRfc3339 also runs its fields back through daysFromCivil to find
 * the zone's offset.
 */
#include "platform/clock.h"

#include <ctime>
#include <initializer_list>
#include <utility>

#include "platform/calendar.h"

namespace garrowin::platform {
namespace {

std::string twoDigits(int v) {
  // Keeps the last two decimal digits, so 7 gives "07"; `v` must not be negative.
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: -1 gives
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days since 1 March: 16 December has month index 9, so (153 * 9 + 2) / 5 = 275, plus 15 is 290.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01, so that
  // date gives 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t epochSeconds() const override { return nowSeconds(); }
  void waitUntil(MutexLock& lock, Mutex&, std::condition_variable& cv, TimePoint deadline) override {
    lock.waitUntil(cv, deadline);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string localTimeOfDay(std::int64_t epochSeconds) {
  const std::tm tm = localCalendar(epochSeconds);
  return twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string localRfc3339(std::int64_t epochSeconds) {
  const std::tm tm = localCalendar(epochSeconds);
  // The offset is what the local fields read as UTC differ from the instant;
  // this needs no system-specific field such as tm_gmtoff.
  const std::int64_t asUtc =
      daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
      tm.tm_min * 60 + tm.tm_sec;
  // Local fields one hour ahead of UTC give 3600 / 60 = 60, written "+01:00"; odd seconds of an
  // offset are dropped.
  const std::int64_t offsetMinutes = (asUtc - epochSeconds) / 60;
  // The sign is written apart because twoDigits takes no negative value: -210 becomes '-', then 03
  // and 30.
  const std::int64_t absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  const int year = tm.tm_year + 1900;
  std::string out = std::to_string(year / 1000 % 10) + std::to_string(year / 100 % 10) +
                    twoDigits(year % 100);
  // Piece by piece: GCC 12 misreads "-" + std::string&& as an overlapping copy.
  for (const auto& [separator, value] : {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday},
                                         std::pair{'T', tm.tm_hour}, std::pair{':', tm.tm_min},
                                         std::pair{':', tm.tm_sec}}) {
    out += separator;
    out += twoDigits(value);
  }
  out += offsetMinutes < 0 ? '-' : '+';
  out += twoDigits(static_cast<int>(absMinutes / 60));
  out += ':';
  out += twoDigits(static_cast<int>(absMinutes % 60));
  return out;
}

std::string httpDate(std::int64_t epochSeconds) {
  // The names are spelled out because the HTTP date is English whatever the locale; tm_wday counts
  // from Sunday and tm_mon from January, both from 0, so they index directly.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = utcCalendar(epochSeconds);
  return std::string(kDays[tm.tm_wday]) + ", " + twoDigits(tm.tm_mday) + " " + kMonths[tm.tm_mon] +
         " " + std::to_string(tm.tm_year + 1900) + " " + twoDigits(tm.tm_hour) + ":" +
         twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec) + " GMT";
}

}  // namespace garrowin::platform
