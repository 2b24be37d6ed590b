#include "platform/socket.h"

#include <windows.h>

namespace garrowin::platform {

void setNoInherit(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace garrowin::platform
