// Starting a thread, as one function that the parts which start threads
// (the task group, the HTTP server) take at construction: production passes
// startDetachedThread; a test passes one that refuses, as the system's
// thread limit would, or that records what was started.
#pragma once
#include <functional>

#include "platform/status.h"

namespace garrowin::platform {

// Runs `work` on a thread of its own, or says why it cannot: nothing of
// `work` then runs. Never throws; may be called from any thread.
using ThreadStarter = std::function<Status(std::function<void()> work)>;

// Starts `work` on a new detached std::thread. Unavailable, with the
// system's error number and text ("Resource temporarily unavailable"),
// when the system has no thread (or no memory) to give.
Status startDetachedThread(std::function<void()> work);

}  // namespace garrowin::platform
