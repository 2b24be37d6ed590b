// The local RFC 3339 text in zones east, west and at zero offset, including
// a date across the day's end.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

TEST(LocalRfc3339, WritesTheLocalTimeWithTheZonesOffset) {
  const struct {
    const char* tz;
    std::int64_t epoch;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"EST5", 0, "1969-12-31T19:00:00-05:00"},
      {"NZST-12", 1797419294, "2026-12-16T23:08:14+12:00"},
      {"PST8", 951782400, "2000-02-28T16:00:00-08:00"},  // 29 Feb in UTC
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(garrowin::platform::localRfc3339(c.epoch), c.text) << c.tz;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
