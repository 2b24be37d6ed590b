#include "platform/limits.h"

#include <sys/resource.h>

#include <cstdint>

namespace garrowin::platform {
namespace {

std::size_t asSize(rlim_t v) {
  return v == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(v);
}

}  // namespace

std::size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // An unlimited hard limit is refused for open files; the soft limit stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return asSize(lim.rlim_cur);
}

std::size_t openFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return asSize(lim.rlim_cur);
}

}  // namespace garrowin::platform
