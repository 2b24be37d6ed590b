// Socket options that the portable networking library does not set for us.
#pragma once
#include <cstdint>

namespace garrowin::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET (a
// pointer-sized handle) on Windows. Both convert to it without loss.
using NativeSocket = std::intptr_t;

// Keeps the socket out of every child process.
void setNoInherit(NativeSocket socket);

}  // namespace garrowin::platform
