/*
 * Lifts the soft limit on open descriptors to the hard limit, and reports the soft limit in force.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace garrowin::platform {
namespace {

std::size_t asSize(rlim_t v) {
  // The unlimited marker becomes the largest size, so comparing a count with the result still
  // works.
  return v == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(v);
}

}  // namespace

Status raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Status::failed(std::string("getrlimit: ") + std::strerror(errno), errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  // An unlimited hard limit is refused for open files; the soft limit stays.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
    return Status::failed(std::string("setrlimit: ") + std::strerror(errno), errno);
  return {};
}

std::size_t openFileLimit() {
  rlimit lim{};
  // A failed query gives 0, which a caller cannot tell from a soft limit of zero.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return asSize(lim.rlim_cur);
}

}  // namespace garrowin::platform
