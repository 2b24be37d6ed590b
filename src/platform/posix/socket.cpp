#include "platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace garrowin::platform {

void setNoInherit(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void prepareListener(NativeSocket socket) {
  int one = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace garrowin::platform
