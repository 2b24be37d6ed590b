// One connection's life: its requests read, checked and answered in turn,
// over any byte stream. The server runs it on a socket, one thread each;
// the fuzz target runs it on bytes in memory.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "http/budget.h"
#include "http/message.h"
#include "platform/io_outcome.h"
#include "platform/status.h"

namespace garrowin::http {

// The server's handler may change the request (the router sets its path).
using RequestHandler = std::function<void(Request&, Response&)>;

using Clock = std::chrono::steady_clock;

// Looks at a request once its head is read and before its body is: ok lets
// it go on; a refusal's message is that of a 403 that ends the connection.
// The request it sees has everything but the body.
using HeadCheck = std::function<Status(const Request& head)>;

// How long a connection may take at each step; no wait is unbounded. A local
// browser or script sends a head in microseconds, so the values only have to
// leave room for a paused or heavily loaded machine; they are those of
// common servers (nginx waits 60 s for a head, 75 s between requests).
struct Timeouts {
  // The first request's head must be complete this long after the
  // connection opened, a later one this long after its first byte. Measured
  // from that start, not from the last byte: trickling gains nothing.
  std::chrono::milliseconds head{30'000};
  // A keep-alive connection may wait this long for the next request. The
  // page asks every 2 seconds, so its own connection never gets near it.
  std::chrono::milliseconds idle{75'000};
  // A body must make progress: no gap between bytes longer than this.
  std::chrono::milliseconds body{30'000};
  // A reply must make progress: the client must take bytes at least this
  // often, or the connection and the unread reply go.
  std::chrono::milliseconds write{30'000};
  // After the last reply of a connection, what the client still sends is
  // read and dropped for at most this long before the close: closing with
  // unread bytes would reset the connection and could take the reply with it.
  std::chrono::milliseconds linger{2'000};
};

struct ConnectionLimits {
  std::size_t bodyLimit = 16 * 1024 * 1024;  // larger bodies get 413
  // The head, and a chunked body's trailer. Larger ones, or a single field
  // of 65,534 bytes or more (the most the parser can store), get 431.
  std::size_t headerLimit = 1024 * 1024;
  Timeouts timeouts;
};

// The byte stream of one connection. Used by the connection's thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Up to `size` bytes into `data`, waiting until `deadline` at most.
  // Ended: the peer has finished or the connection was taken away.
  virtual platform::IoResult read(char* data, std::size_t size, Clock::time_point deadline) = 0;
  // Sends all of `parts` in order. False when the peer went away or took no
  // byte for `stall`.
  virtual bool write(std::initializer_list<std::string_view> parts, std::chrono::milliseconds stall) = 0;
  // Sends `head`, then `body`, whose bytes `file` also holds: a transport
  // that can send from the file may, without copying the body. The
  // default sends the bytes.
  virtual bool writeFromFile(std::string_view head, std::string_view body, const platform::MemoryFile& file,
                             std::chrono::milliseconds stall) {
    (void)file;
    return write({head, body}, stall);
  }
  // Tells the peer that nothing more follows; reading goes on.
  virtual void endOutput() = 0;
};

// What the server learns of a connection's progress, and its say in it.
// Called on the connection's thread.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // The first byte of a request is there. False: the server has taken the
  // connection back; it ends at once, without answering.
  virtual bool requestBegins() = 0;
  // No request is in progress any more (the reply has gone, or the
  // connection is winding down).
  virtual void requestEnds() = 0;
  // The reply is a stream (it lasts until the connection ends): the server
  // waits for no such reply before it pauses (Server::pause).
  virtual void replyStreams() {}
};

struct ConnectionContext {
  const ConnectionLimits& limits;
  std::string_view port;  // the listening port, given to each request (Request::serverPort)
  const RequestHandler& handler;
  ByteBudget* budget;  // request bytes across all connections; null: no bound
  ConnectionEvents& events;
  // Every request of this connection passes it first; empty: none.
  HeadCheck headCheck = {};
  // Given to each request (Request::peer); null: none known.
  const platform::PeerAccount* peer = nullptr;
};

// Serves requests until the peer ends, a deadline passes, or a reply closes
// the connection. Before a request reaches the handler it is refused: 400
// (malformed, a missing or repeated Host, Transfer-Encoding on HTTP/1.0),
// 413 (body over the limit), 431 (head or
// field too large), 501 (Transfer-Encoding other than "chunked"), 503 (the
// budget is spent) or 403 (the head check's refusal); each of these closes
// the connection. A handler that
// throws gets 500 and the connection closes. Throws nothing.
void serveConnection(Transport& transport, const ConnectionContext& context) noexcept;

// The bytes of a complete error reply that closes the connection, for the
// server to send when it turns a connection away without serving it.
std::string refusalBytes(int status, std::string_view message);

}  // namespace garrowin::http
