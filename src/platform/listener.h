// A listening TCP socket: bind, listen, accept, and a close() that wakes
// every thread waiting in accept at once, so that a server ends without a
// connection of its own to itself.
//
// One thread opens it; any number of threads may then wait in accept() at
// once, and close() may be called from any thread while they do. The
// accepted sockets belong to the caller (socket.h serves them; closeSocket
// ends them).
#pragma once
#include <cstdint>
#include <string>

#include "platform/io_outcome.h"
#include "platform/peer.h"
#include "platform/socket.h"
#include "platform/status.h"
#include "platform/wait_timeout.h"

namespace garrowin::platform {

// What one accept came to.
struct Acceptance {
  // Data: `socket` is a new connection (kept out of children), `ends` its
  //       two ends (addresses only for IPv4; ports always);
  // TimedOut: the deadline passed, or a connection went before it was taken;
  // Ended: close() was called;
  // Error: `error` says why; Unavailable when the system is out of
  //       descriptors or memory for now (wait, then accept again).
  IoOutcome outcome = IoOutcome::Ended;
  NativeSocket socket = -1;
  TcpEnds ends;
  Status error;
};

class Listener {
 public:
  Listener();
  ~Listener();  // closes the socket: no thread may be in accept() by then
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `host`, an IPv4 or IPv6 address in numbers, and `port` (0: a free
  // one) and listens. A port held by another socket fails the bind (on
  // POSIX a port left in time-wait by the last run may be bound again: see
  // prepareListener). The failure's message names the step and the
  // system's text: "bind: Address already in use".
  Status open(const std::string& host, std::uint16_t port);
  // Takes up `socket`, which listens already: the one the last image of
  // the manager handed over (platform/image_swap.h), so that no connection
  // is refused across a swap. POSIX only.
  Status adopt(NativeSocket socket);
  // The listening socket after open or adopt, else -1 (for the hand-over).
  NativeSocket socket() const;
  // The port bound (after open), else 0.
  std::uint16_t port() const { return port_; }

  // Waits until a connection comes, `deadline` passes or close() is called.
  Acceptance accept(Deadline deadline = Deadline::max());

  // Wakes every accept, now and later, with Ended; new connections are no
  // longer taken. Any thread; more than once is harmless. The port itself
  // is let go by the destructor, once no thread can be in accept().
  void close();

 private:
  struct Native;
  Native* native_ = nullptr;  // the system's handles; created by open
  std::uint16_t port_ = 0;
};

}  // namespace garrowin::platform
