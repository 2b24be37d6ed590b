// Socket options that the portable networking library does not set for us.
#pragma once
#include <cstdint>

namespace garrowin::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET (a
// pointer-sized handle) on Windows. Both convert to it without loss.
using NativeSocket = std::intptr_t;

// Keeps the socket out of every child process.
void setNoInherit(NativeSocket socket);

// Options for a listening socket, set before the bind: on POSIX the address
// may be rebound at once after a restart (SO_REUSEADDR); on Windows, where
// SO_REUSEADDR would let a second program take over a bound port, the port
// is claimed exclusively (SO_EXCLUSIVEADDRUSE), so a busy port fails the bind.
void prepareListener(NativeSocket socket);

}  // namespace garrowin::platform
