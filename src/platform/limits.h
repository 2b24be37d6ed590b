// Process resource limits.
#pragma once
#include <cstddef>

#include "platform/status.h"

namespace garrowin::platform {

// Raises the soft limit on open files to the hard limit, so that the
// connection cap derived from it is as high as the system allows; the
// failure says why the soft limit stayed (openFileLimit() tells which it is).
Status raiseOpenFileLimit();

// The soft limit on open files (SIZE_MAX when unlimited).
std::size_t openFileLimit();

}  // namespace garrowin::platform
