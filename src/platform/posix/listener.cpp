#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace garrowin::platform {

// The socket is non-blocking: an accept that a wait promised may find the
// connection gone (or taken by another thread), and must not then wait for
// the next one. close() shuts it down, which wakes the accepts and polls of
// every thread at once (Linux ends a listener's waits on a shutdown); the
// descriptor stays open until the destructor, so no thread that is still
// in a call can meet a number reused for another file.
struct Listener::Native {
  int fd = -1;
  std::atomic<bool> closed{false};
  // The address bound, when it is one address (not "any"): every
  // connection's own end, with no call to ask for it.
  bool oneAddress = false;
  std::uint32_t address = 0;
};

namespace {

std::string systemText(int err) { return std::strerror(err); }

Status failure(const char* step, int err) {
  const bool shortage = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  return Status::error(shortage ? Status::Code::Unavailable : Status::Code::Failed,
                       std::string(step) + ": " + systemText(err), err);
}

}  // namespace

Listener::Listener() = default;

Listener::~Listener() {
  if (native_ && native_->fd >= 0) ::close(native_->fd);
  delete native_;
}

Status Listener::open(const std::string& host, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return Status::failed("invalid address", EINVAL);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure("socket", errno);
  prepareListener(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return failure("listen", err);
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  native_ = new Native;
  native_->fd = fd;
  if (storage.ss_family == AF_INET && v4->sin_addr.s_addr != htonl(INADDR_ANY)) {
    native_->oneAddress = true;
    native_->address = ntohl(v4->sin_addr.s_addr);
  }
  return {};
}

Status Listener::adopt(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return failure("getsockname", errno);
  // Handed over without close-on-exec; kept from the children from now on.
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  native_ = new Native;
  native_->fd = fd;
  if (bound.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    port_ = ntohs(v4->sin_port);
    if (v4->sin_addr.s_addr != htonl(INADDR_ANY)) {
      native_->oneAddress = true;
      native_->address = ntohl(v4->sin_addr.s_addr);
    }
  } else {
    port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return {};
}

NativeSocket Listener::socket() const { return native_ ? native_->fd : -1; }

Acceptance Listener::accept(Deadline deadline) {
  if (!native_) return {};
  Native& n = *native_;
  for (;;) {
    if (n.closed.load(std::memory_order_acquire)) return {};
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(n.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      Acceptance a{IoOutcome::Data, fd, {}, {}};
      if (peer.ss_family == AF_INET) {
        const auto* remote = reinterpret_cast<const sockaddr_in*>(&peer);
        a.ends.remoteAddress = ntohl(remote->sin_addr.s_addr);
        a.ends.remotePort = ntohs(remote->sin_port);
        a.ends.localPort = port_;
        if (n.oneAddress) {
          a.ends.localAddress = n.address;
        } else {
          sockaddr_in local{};
          socklen_t localLength = sizeof local;
          if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
            a.ends.localAddress = ntohl(local.sin_addr.s_addr);
        }
      } else if (peer.ss_family == AF_INET6) {
        a.ends.remotePort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        a.ends.localPort = port_;
      }
      return a;
    }
    const int err = errno;
    if (n.closed.load(std::memory_order_acquire)) return {};
    // A connection that went before it was taken, or a signal: try again.
    if (err == ECONNABORTED || err == EPROTO || err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return {IoOutcome::Error, -1, {}, failure("accept", err)};
    const int ready = waitUntil(deadline, [&](int timeout) {
      pollfd p{n.fd, POLLIN, 0};
      const int r = ::poll(&p, 1, deadline == Deadline::max() ? -1 : timeout);
      return r < 0 && errno == EINTR ? 0 : r;
    });
    if (ready == 0) return {IoOutcome::TimedOut, -1, {}, {}};
    if (ready < 0) return {IoOutcome::Error, -1, {}, failure("poll", errno)};
  }
}

void Listener::close() {
  if (!native_ || native_->closed.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(native_->fd, SHUT_RDWR);
}

}  // namespace garrowin::platform
