#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>

namespace garrowin::platform {

void setNoInherit(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void prepareListener(NativeSocket socket) {
  BOOL exclusive = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
}

}  // namespace garrowin::platform
