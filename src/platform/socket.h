// The operations on a connection's socket: waits that end at a deadline, so
// that no peer can hold a thread for ever, and a connection to a port of
// this machine that cannot block either. Listening is listener.h's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/io_outcome.h"
#include "platform/memory_file.h"
#include "platform/status.h"
#include "platform/wait_timeout.h"

namespace garrowin::platform {

// A socket as the system names it: a descriptor on POSIX, a SOCKET (a
// pointer-sized handle) on Windows. Both convert to it without loss.
using NativeSocket = std::intptr_t;

// Keeps the socket out of every child process.
void setNoInherit(NativeSocket socket);

// Options for a listening socket, set before the bind: on POSIX the address
// may be rebound at once after a restart (SO_REUSEADDR); on Windows, where
// SO_REUSEADDR would let a second program take over a bound port, the port
// is claimed exclusively (SO_EXCLUSIVEADDRUSE), so a busy port fails the bind.
void prepareListener(NativeSocket socket);

// Options for an accepted connection: its small writes leave at once
// (TCP_NODELAY), and it may hold `sendBuffer` bytes on their way.
void prepareConnection(NativeSocket socket, int sendBuffer);

// A timeout a socket was last given, for receiving or for sending (POSIX;
// Windows polls and leaves them alone). Kept by the socket's thread, so that
// a wait as long as the one before sets nothing: on a keep-alive connection
// every wait for the next request is, and every reply's.
struct KeptTimeout {
  std::chrono::microseconds set{0};  // 0: unknown
};

// Waits until bytes arrive or `deadline` passes, then reads what is there,
// up to `size`. A deadline in the past still reads what has arrived. On
// POSIX the wait is the receive itself: it sets the socket's SO_RCVTIMEO,
// unless `kept` says it is set already.
IoResult receiveSome(NativeSocket socket, char* data, std::size_t size, Deadline deadline,
                     KeptTimeout* kept = nullptr);

struct ConstBytes {
  const char* data;
  std::size_t size;
};

// Waits until the socket takes bytes or `deadline` passes, then sends what
// fits of `pieces`, in order, in one call. Never raises SIGPIPE.
IoResult sendSome(NativeSocket socket, const ConstBytes* pieces, std::size_t count, Deadline deadline);

// Sends what it can of `file` from `offset` on, in one call that waits for
// room until `deadline` at most (on POSIX the socket's SO_SNDTIMEO, set
// unless `kept` says it is). Never raises SIGPIPE (it blocks SIGPIPE on
// the calling thread for good). No MemoryFile exists on Windows, so it is
// never called there.
IoResult sendSomeOfFile(NativeSocket socket, const MemoryFile& file, std::size_t offset, Deadline deadline,
                        KeptTimeout* kept = nullptr);

// Starts a TCP connection to 127.0.0.1:`port` without waiting for it: the
// socket (not inherited by children) comes back at once with the connection
// on its way or made. A refusal the system knows at once fails here; the
// caller closes the socket it got.
Status startLoopbackConnect(std::uint16_t port, NativeSocket& socket);
// Waits for the connection started by startLoopbackConnect until `deadline`:
// Data once it is made (receiveSome and sendSome then serve it), Ended when
// it was refused or failed, TimedOut when the deadline passed first (the
// wait may be taken up again).
IoOutcome finishConnect(NativeSocket socket, Deadline deadline);

// Waits until a listening socket has a connection to accept (or an error
// to report) or `deadline` passes; true when there is something for the
// accept.
bool waitAcceptable(NativeSocket listener, Deadline deadline);

// Ends sending (the peer reads the end of the stream); reading goes on.
void shutdownOutput(NativeSocket socket);
// Ends both ways; a thread waiting on the socket wakes up. Safe from any
// thread as long as the socket is not closed meanwhile.
void shutdownBoth(NativeSocket socket);
void closeSocket(NativeSocket socket);

}  // namespace garrowin::platform
