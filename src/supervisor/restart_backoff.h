// The back-off of the keep-running policy: how long to wait before starting
// again a server that ended by itself with a failure. 1 s, doubling up to
// 60 s; once a child has run for 60 s it counts as healthy and the next
// failure waits 1 s again. Pure and single-threaded: the restart policy
// holds it under its own lock.
#pragma once
#include <chrono>

namespace garrowin {

class RestartBackoff {
 public:
  RestartBackoff() = default;
  // A back-off where an earlier one was (supervision_image.h): the wait
  // that next() gives and the restarts counted.
  RestartBackoff(std::chrono::milliseconds upcoming, int attempt) : delay_(upcoming), attempt_(attempt) {}
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMax{60000};
  static constexpr std::chrono::milliseconds kHealthy{60000};

  // Counts one more automatic restart of a child that failed after running
  // for `ranFor`, and returns the wait before it.
  std::chrono::milliseconds next(std::chrono::milliseconds ranFor) {
    if (ranFor >= kHealthy) reset();
    const auto delay = delay_;
    ++attempt_;
    delay_ = delay_ * 2 > kMax ? kMax : delay_ * 2;
    return delay;
  }
  // The number of the restart that next() last counted (1 for the first).
  int attempt() const { return attempt_; }
  // The wait the next failure gets, unless its child ran healthy.
  std::chrono::milliseconds upcoming() const { return delay_; }
  bool operator==(const RestartBackoff&) const = default;
  // Back to the first step (the operator started or stopped the server).
  void reset() {
    delay_ = kFirst;
    attempt_ = 0;
  }

 private:
  std::chrono::milliseconds delay_ = kFirst;
  int attempt_ = 0;
};

}  // namespace garrowin
