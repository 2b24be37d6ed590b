#include "platform/limits.h"

namespace garrowin::platform {

// Windows sets no per-process limit on sockets that a program could raise;
// "unknown" lets the server take its default connection cap.
Status raiseOpenFileLimit() { return {}; }

std::size_t openFileLimit() { return 0; }

}  // namespace garrowin::platform
