#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/windows/text.h"
#include "platform/windows/winsock.h"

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

void prepareConnection(NativeSocket socket, int sendBuffer) {
  BOOL one = TRUE;
  ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ::setsockopt(native(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
}

IoResult receiveSome(NativeSocket handle, char* data, std::size_t size, Deadline deadline, KeptTimeout*) {
  const SOCKET socket = native(handle);
  nonBlocking(socket);
  for (;;) {
    const int n = ::recv(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n > 0) return {IoOutcome::Data, static_cast<std::size_t>(n)};
    if (n == 0 || !wouldBlock()) return {IoOutcome::Ended, 0};
    if (!waitFor(socket, POLLRDNORM, deadline)) return {IoOutcome::TimedOut, 0};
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
  if (used == 0) return {IoOutcome::Data, 0};
  nonBlocking(socket);
  for (;;) {
    DWORD sent = 0;
    if (::WSASend(socket, bufs, used, &sent, 0, nullptr, nullptr) == 0) {
      if (sent > 0) return {IoOutcome::Data, static_cast<std::size_t>(sent)};
      return {IoOutcome::Ended, 0};
    }
    if (!wouldBlock()) return {IoOutcome::Ended, 0};
    if (!waitFor(socket, POLLWRNORM, deadline)) return {IoOutcome::TimedOut, 0};
  }
}

// MemoryFile::create gives no file on Windows, so there is nothing to send.
IoResult sendSomeOfFile(NativeSocket, const MemoryFile&, std::size_t, Deadline, KeptTimeout*) {
  return {IoOutcome::Ended, 0};
}

Status startLoopbackConnect(std::uint16_t port, NativeSocket& socket) {
  windows::startWinsock();
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    return Status::error(Status::Code::Unavailable, "socket: " + windows::systemMessage(static_cast<DWORD>(err)), err);
  }
  socket = static_cast<NativeSocket>(s);
  nonBlocking(s);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || wouldBlock()) return {};
  const int err = ::WSAGetLastError();
  const std::string message = windows::systemMessage(static_cast<DWORD>(err));
  return Status::failed("connect 127.0.0.1:" + std::to_string(port) + ": " + message, err);
}

// select, not WSAPoll: WSAPoll does not report a refused connection on
// every Windows version; select names it in the exception set.
IoOutcome finishConnect(NativeSocket handle, Deadline deadline) {
  const SOCKET socket = native(handle);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    const long long us = std::max<long long>(left.count(), 0);
    timeval limit{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int n = ::select(0, nullptr, &writable, &failed, &limit);
    if (n == SOCKET_ERROR) return IoOutcome::Ended;
    if (n == 0) {
      if (us == 0) return IoOutcome::TimedOut;
      continue;  // woke a little early; the deadline decides
    }
    if (FD_ISSET(socket, &failed)) return IoOutcome::Ended;
    int err = 0;
    int size = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &size) != 0 || err != 0)
      return IoOutcome::Ended;
    return IoOutcome::Data;
  }
}

bool waitAcceptable(NativeSocket listener, Deadline deadline) {
  return waitFor(native(listener), POLLIN, deadline);
}

void shutdownOutput(NativeSocket socket) { ::shutdown(native(socket), SD_SEND); }

void shutdownBoth(NativeSocket socket) { ::shutdown(native(socket), SD_BOTH); }

void closeSocket(NativeSocket socket) { ::closesocket(native(socket)); }

}  // namespace garrowin::platform
