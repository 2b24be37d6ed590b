#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/wait_timeout.h"

namespace garrowin::platform {
namespace {

// Waits for `events` on the socket until `deadline`. True when they (or an
// end of the connection, which the next call reports) are there; a failed
// poll lets the call itself report the failure.
bool waitFor(int socket, short events, Deadline deadline) {
  return waitUntil(deadline, [&](int timeout) {
           pollfd p{socket, events, 0};
           const int n = ::poll(&p, 1, timeout);
           return n < 0 && errno == EINTR ? 0 : n;
         }) != 0;
}

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Gives the socket a timeout (SO_RCVTIMEO or SO_SNDTIMEO) of at most `left`
// (at least 1 µs; 0 would mean none), unless `kept` holds that value
// already. Whole milliseconds below `left`, so that the next wait of about
// the same length finds it set; a call that then ends up to 1 ms early
// waits again.
bool setTimeout(int socket, int option, std::chrono::microseconds left, KeptTimeout* kept) {
  using std::chrono::milliseconds;
  const auto timeout = left >= milliseconds(1) ? std::chrono::floor<milliseconds>(left) : left;
  if (kept && kept->set == timeout) return true;
  const timeval limit{static_cast<time_t>(timeout.count() / 1'000'000),
                      static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  const bool done = ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0;
  if (kept) kept->set = done ? timeout : std::chrono::microseconds(0);
  return done;
}

}  // namespace

void setNoInherit(NativeSocket socket) {
  const int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void prepareListener(NativeSocket socket) {
  int one = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void prepareConnection(NativeSocket socket, int sendBuffer) {
  const int fd = static_cast<int>(socket);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
}

// A blocking receive that gives up by itself at the deadline (SO_RCVTIMEO):
// one call for a wait, where a poll first would take three (a receive that
// finds nothing, the poll with its timer, the receive), and a keep-alive
// connection waits like this before every request.
IoResult receiveSome(NativeSocket handle, char* data, std::size_t size, Deadline deadline, KeptTimeout* kept) {
  const int socket = static_cast<int>(handle);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    int flags = MSG_DONTWAIT;
    if (left.count() > 0) {
      if (setTimeout(socket, SO_RCVTIMEO, left, kept)) flags = 0;
      else if (!waitFor(socket, POLLIN, deadline)) return {IoOutcome::TimedOut, 0};
    }
    const ssize_t n = ::recv(socket, data, size, flags);
    if (n > 0) return {IoOutcome::Data, static_cast<std::size_t>(n)};
    if (n == 0 || !retryable(errno)) return {IoOutcome::Ended, 0};
    if (left.count() <= 0) return {IoOutcome::TimedOut, 0};
    // The timeout ran out (it may end a little early) or a signal came: the
    // deadline decides.
  }
}

IoResult sendSome(NativeSocket handle, const ConstBytes* pieces, std::size_t count, Deadline deadline) {
  const int socket = static_cast<int>(handle);
  iovec iov[8];
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && used < 8; ++i) {
    if (pieces[i].size == 0) continue;
    iov[used].iov_base = const_cast<char*>(pieces[i].data);
    iov[used].iov_len = pieces[i].size;
    ++used;
  }
  if (used == 0) return {IoOutcome::Data, 0};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = used;
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return {IoOutcome::Data, static_cast<std::size_t>(n)};
    if (n == 0 || !retryable(errno)) return {IoOutcome::Ended, 0};
    if (!waitFor(socket, POLLOUT, deadline)) return {IoOutcome::TimedOut, 0};
  }
}

namespace {

// sendfile takes no MSG_NOSIGNAL: the SIGPIPE a gone peer raises is held
// back on the sending thread (at each call: no thread-local remembers it,
// since a cached thread gets its mask back after each work) and dropped
// after the call, so that no program that sends a file depends on ignoring it.
sigset_t brokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

void holdBackBrokenPipe() {
  const sigset_t pipe = brokenPipe();
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void dropBrokenPipe() {
  const sigset_t pipe = brokenPipe();
  const timespec none{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace

// The file goes out from its own pages (sendfile). sendfile takes no
// MSG_DONTWAIT and the socket blocks (receives wait in it), so the wait for
// room is bounded by the socket's send timeout.
IoResult sendSomeOfFile(NativeSocket handle, const MemoryFile& file, std::size_t offset, Deadline deadline,
                        KeptTimeout* kept) {
  const int socket = static_cast<int>(handle);
  if (offset >= file.size()) return {IoOutcome::Data, 0};
  holdBackBrokenPipe();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline only what fits at once goes: a look for room, then
    // the shortest timeout there is.
    if (left.count() <= 0 && !waitFor(socket, POLLOUT, deadline)) return {IoOutcome::TimedOut, 0};
    if (!setTimeout(socket, SO_SNDTIMEO, std::max(left, std::chrono::microseconds(1)), kept))
      return {IoOutcome::Ended, 0};
    off_t from = static_cast<off_t>(offset);
    const ssize_t n = ::sendfile(socket, static_cast<int>(file.handle()), &from, file.size() - offset);
    if (n > 0) return {IoOutcome::Data, static_cast<std::size_t>(n)};
    const int err = n < 0 ? errno : 0;
    if (err == EPIPE) dropBrokenPipe();
    if (n == 0 || !retryable(err)) return {IoOutcome::Ended, 0};
    if (left.count() <= 0) return {IoOutcome::TimedOut, 0};
  }
}

Status startLoopbackConnect(std::uint16_t port, NativeSocket& socket) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::error(Status::Code::Unavailable, std::string("socket: ") + std::strerror(errno), errno);
  socket = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)
    return {};
  const int err = errno;
  return Status::failed("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err), err);
}

IoOutcome finishConnect(NativeSocket handle, Deadline deadline) {
  const int socket = static_cast<int>(handle);
  if (!waitFor(socket, POLLOUT, deadline)) return IoOutcome::TimedOut;
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err != 0) return IoOutcome::Ended;
  // receiveSome waits in a blocking receive (SO_RCVTIMEO).
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0) ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  return IoOutcome::Data;
}

bool waitAcceptable(NativeSocket listener, Deadline deadline) {
  return waitFor(static_cast<int>(listener), POLLIN, deadline);
}

void shutdownOutput(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

void shutdownBoth(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void closeSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace garrowin::platform
