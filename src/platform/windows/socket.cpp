#include "platform/socket.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/wait_timeout.h"

namespace garrowin::platform {
namespace {

SOCKET native(NativeSocket socket) { return static_cast<SOCKET>(socket); }

// Waits for `events` until `deadline`. True when they (or an end of the
// connection, which the next call reports) are there, or the wait failed
// (the call itself reports it).
bool waitFor(SOCKET socket, short events, Deadline deadline) {
  return waitUntil(deadline, [&](int timeout) {
           WSAPOLLFD p{socket, events, 0};
           return ::WSAPoll(&p, 1, timeout);
         }) != 0;
}

// Connection sockets are switched to non-blocking mode here (idempotent and
// cheap), so that a send never waits past its deadline for a peer that
// reads nothing.
void nonBlocking(SOCKET socket) {
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
}

bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

void setNoInherit(NativeSocket socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void prepareListener(NativeSocket socket) {
  BOOL exclusive = TRUE;
  ::setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
}

IoResult receiveSome(NativeSocket handle, char* data, std::size_t size, Deadline deadline, ReceiveTimeout*) {
  const SOCKET socket = native(handle);
  nonBlocking(socket);
  for (;;) {
    const int n = ::recv(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
    if (n == 0 || !wouldBlock()) return {IoStatus::Closed, 0};
    if (!waitFor(socket, POLLRDNORM, deadline)) return {IoStatus::TimedOut, 0};
  }
}

IoResult sendSome(NativeSocket handle, const ConstBytes* pieces, std::size_t count, Deadline deadline) {
  const SOCKET socket = native(handle);
  WSABUF bufs[8];
  DWORD used = 0;
  for (std::size_t i = 0; i < count && used < 8; ++i) {
    if (pieces[i].size == 0) continue;
    bufs[used].buf = const_cast<char*>(pieces[i].data);
    bufs[used].len = static_cast<ULONG>(std::min<std::size_t>(pieces[i].size, 1u << 30));
    ++used;
  }
  if (used == 0) return {IoStatus::Done, 0};
  nonBlocking(socket);
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(socket, bufs, used, &sent, 0, nullptr, nullptr) == 0) {
      if (sent > 0) return {IoStatus::Done, static_cast<std::size_t>(sent)};
      return {IoStatus::Closed, 0};
    }
    if (!wouldBlock()) return {IoStatus::Closed, 0};
    if (!waitFor(socket, POLLWRNORM, deadline)) return {IoStatus::TimedOut, 0};
  }
}

void shutdownOutput(NativeSocket socket) { ::shutdown(native(socket), SD_SEND); }

void shutdownBoth(NativeSocket socket) { ::shutdown(native(socket), SD_BOTH); }

void closeSocket(NativeSocket socket) { ::closesocket(native(socket)); }

}  // namespace garrowin::platform
