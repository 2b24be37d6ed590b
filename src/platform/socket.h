// Socket options that the portable networking library does not set for us.
#pragma once

namespace garrowin::platform {

// Keeps the socket (a native handle) out of every child process.
void setNoInherit(int nativeHandle);

}  // namespace garrowin::platform
