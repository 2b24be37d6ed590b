#include "platform/socket.h"

#include <fcntl.h>

namespace garrowin::platform {

void setNoInherit(int nativeHandle) {
  int flags = ::fcntl(nativeHandle, F_GETFD);
  if (flags >= 0) ::fcntl(nativeHandle, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace garrowin::platform
