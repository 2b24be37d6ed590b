#include "platform/socket.h"

#include <fcntl.h>

namespace garrowin::platform {

void setNoInherit(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace garrowin::platform
