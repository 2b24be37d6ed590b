// Process resource limits.
#pragma once
#include <cstddef>

namespace garrowin::platform {

// Raises the soft limit on open files to the hard limit, so that the
// connection cap derived from it is as high as the system allows.
// Returns the soft limit in force afterwards (SIZE_MAX when unlimited).
std::size_t raiseOpenFileLimit();

// The soft limit on open files (SIZE_MAX when unlimited).
std::size_t openFileLimit();

}  // namespace garrowin::platform
