// Winsock, started once for the whole program by the first socket it makes
// (the listener's, or a connection's in a program without one). The count
// is never taken back: sockets live until the program ends.
#pragma once
#include <winsock2.h>

namespace garrowin::platform::windows {

inline void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace garrowin::platform::windows
