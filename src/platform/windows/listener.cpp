#include "platform/listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>

#include "platform/windows/text.h"
#include "platform/windows/winsock.h"

namespace garrowin::platform {

// The socket tells an event when a connection waits (WSAEventSelect, which
// also makes it non-blocking), and each accept waits on that event and on
// close()'s, so that close() wakes every accept without touching the
// socket another thread is in; the socket is closed by the destructor.
struct Listener::Native {
  SOCKET socket = INVALID_SOCKET;
  HANDLE arrived = nullptr;  // auto-reset: set by Winsock for FD_ACCEPT
  HANDLE closing = nullptr;  // manual-reset: set by close(), stays set
  std::atomic<bool> closed{false};
};

namespace {

Status failure(const char* step, int err) {
  const bool shortage = err == WSAEMFILE || err == WSAENOBUFS;
  return Status::error(shortage ? Status::Code::Unavailable : Status::Code::Failed,
                       std::string(step) + ": " + windows::systemMessage(static_cast<DWORD>(err)), err);
}

}  // namespace

Listener::Listener() = default;

Listener::~Listener() {
  if (!native_) return;
  if (native_->socket != INVALID_SOCKET) ::closesocket(native_->socket);
  if (native_->arrived) ::CloseHandle(native_->arrived);
  if (native_->closing) ::CloseHandle(native_->closing);
  delete native_;
}

// No swap in place here (platform/image_swap.h), so nothing is handed over.
Status Listener::adopt(NativeSocket) { return Status::failed("adopt: not available on Windows"); }

NativeSocket Listener::socket() const { return native_ ? static_cast<NativeSocket>(native_->socket) : -1; }

Status Listener::open(const std::string& host, std::uint16_t port) {
  windows::startWinsock();
  sockaddr_storage storage{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = ::htons(port);
    length = sizeof *v6;
  } else {
    return Status::failed("invalid address", WSAEINVAL);
  }
  auto* n = new Native;
  auto fail = [&](const char* step, int err) {
    native_ = n;  // the destructor lets go of what was made
    return failure(step, err);
  };
  n->socket = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (n->socket == INVALID_SOCKET) return fail("socket", ::WSAGetLastError());
  prepareListener(static_cast<NativeSocket>(n->socket));
  if (::bind(n->socket, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    return fail("bind", ::WSAGetLastError());
  if (::listen(n->socket, SOMAXCONN) != 0) return fail("listen", ::WSAGetLastError());
  n->arrived = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  n->closing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!n->arrived || !n->closing) return fail("listen", static_cast<int>(::GetLastError()));
  if (::WSAEventSelect(n->socket, n->arrived, FD_ACCEPT) != 0) return fail("listen", ::WSAGetLastError());
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  ::getsockname(n->socket, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ::ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  native_ = n;
  return {};
}

Acceptance Listener::accept(Deadline deadline) {
  if (!native_ || native_->socket == INVALID_SOCKET) return {};
  Native& n = *native_;
  for (;;) {
    if (n.closed.load(std::memory_order_acquire)) return {};
    sockaddr_storage peer{};
    int length = sizeof peer;
    const SOCKET s = ::accept(n.socket, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s != INVALID_SOCKET) {
      // An accepted socket inherits the listener's event selection; the
      // connection's own I/O polls instead.
      ::WSAEventSelect(s, nullptr, 0);
      setNoInherit(static_cast<NativeSocket>(s));
      Acceptance a{IoOutcome::Data, static_cast<NativeSocket>(s), {}, {}};
      a.ends.localPort = port_;
      if (peer.ss_family == AF_INET) {
        const auto* remote = reinterpret_cast<const sockaddr_in*>(&peer);
        a.ends.remoteAddress = ::ntohl(remote->sin_addr.s_addr);
        a.ends.remotePort = ::ntohs(remote->sin_port);
        sockaddr_in local{};
        int localLength = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
          a.ends.localAddress = ::ntohl(local.sin_addr.s_addr);
      } else if (peer.ss_family == AF_INET6) {
        a.ends.remotePort = ::ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
      }
      return a;
    }
    const int err = ::WSAGetLastError();
    if (n.closed.load(std::memory_order_acquire)) return {};
    if (err == WSAECONNRESET || err == WSAEINTR) continue;  // gone before it was taken
    if (err != WSAEWOULDBLOCK) return {IoOutcome::Error, -1, {}, failure("accept", err)};
    const HANDLE events[] = {n.closing, n.arrived};
    DWORD woke;
    do {
      woke = ::WaitForMultipleObjects(2, events, FALSE,
                                      deadline == Deadline::max() ? INFINITE
                                                                  : static_cast<DWORD>(waitMilliseconds(deadline)));
    } while (woke == WAIT_TIMEOUT && deadline != Deadline::max() && std::chrono::steady_clock::now() < deadline);
    if (woke == WAIT_TIMEOUT) return {IoOutcome::TimedOut, -1, {}, {}};
    if (woke == WAIT_FAILED) return {IoOutcome::Error, -1, {}, failure("accept", static_cast<int>(::GetLastError()))};
  }
}

void Listener::close() {
  if (!native_ || native_->closed.exchange(true, std::memory_order_acq_rel)) return;
  ::SetEvent(native_->closing);
}

}  // namespace garrowin::platform
