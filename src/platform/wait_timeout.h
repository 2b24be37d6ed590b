// Waits that end at a deadline, on the system calls that take a relative
// timeout in milliseconds (poll, WSAPoll, WaitForMultipleObjects). Any
// thread may call these.
#pragma once
#include <algorithm>
#include <chrono>
#include <climits>

namespace garrowin::platform {

using Deadline = std::chrono::steady_clock::time_point;

// The timeout that makes a wait begun at `now` end at `deadline`: rounded
// up, so that a wait that times out has reached the deadline (rounding down
// would wake just before it and spin on zero-length waits); 0 once it has
// passed; at most INT_MAX (24 days, which a wait may not exceed: the caller
// waits again).
inline int waitMilliseconds(Deadline deadline, Deadline now = std::chrono::steady_clock::now()) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, INT_MAX));
}

// Calls `wait(timeoutMs)` until it returns other than 0 (the events came,
// or the wait failed: the caller's wait tells which) or, with 0, the
// deadline has passed. A wait that ends a little early, or is interrupted
// and returns 0, waits again for what is left.
template <typename Wait>
int waitUntil(Deadline deadline, Wait&& wait) {
  for (;;) {
    const int timeout = waitMilliseconds(deadline);
    const int n = wait(timeout);
    if (n != 0 || timeout == 0) return n;
  }
}

}  // namespace garrowin::platform
