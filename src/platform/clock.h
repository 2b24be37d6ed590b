// Time: the clock the manager's timed parts run on, and the wall-clock texts
// of log lines and the HTTP date.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace garrowin::platform {

// Seconds since the Unix epoch, from the system clock.
std::int64_t nowSeconds();
// Milliseconds since the Unix epoch, from the same clock.
std::int64_t nowMilliseconds();

// "HH:MM:SS" of `epochSeconds` in the local time zone. The zone is read from
// the system once and kept for the life of the process; UTC when unknown.
std::string localTimeOfDay(std::int64_t epochSeconds);

// RFC 3339 local time with the zone's offset, e.g. "2026-12-16T13:08:14+01:00"
// ("Z" never: an offset of zero is written "+00:00").
std::string localRfc3339(std::int64_t epochSeconds);

// IMF-fixdate of `epochSeconds`, e.g. "Wed, 16 Dec 2026 00:08:14 GMT".
std::string httpDate(std::int64_t epochSeconds);

// The clock a timed part (back-off, probes, sampling, history, log
// throttles) reads and waits on. Production code uses systemClock(); a test
// injects its own to move time by hand instead of waiting on it. Any thread
// may call any member.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Seconds since the Unix epoch, for what is shown or stored.
  virtual std::int64_t epochSeconds() const = 0;
  // With `lock` holding `mu`: releases it until `cv` is notified or this
  // clock reaches `deadline`, then takes it again. May return early;
  // callers test their condition in a loop around it.
  virtual void waitUntil(MutexLock& lock, Mutex& mu, std::condition_variable& cv, TimePoint deadline) = 0;
};

// The steady and system clocks of the machine; lives for the whole process.
Clock& systemClock();

}  // namespace garrowin::platform
