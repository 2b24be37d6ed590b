// HTTP/1.1 server: one thread per connection (see connection.h for what
// happens on one), and one of them at a time accepting. The thread that
// accepts a connection serves it, once it has handed the accepting on to
// another thread, so a new connection's first bytes are read without a
// thread woken in between.
//
// The server knows no policy of ours: a screen it is given admits or
// refuses each connection (and may check each request's head), and the
// handler answers the rest. app/ composes both (the peer's account, the Host
// and the Origin: app/account_guard.h, app/request_guard.h).
//
// No client can hold the server: every wait on a connection has a deadline,
// the request bytes held in memory across all connections are bounded, and
// the number of live connections is capped. At the cap a new connection
// takes the place of the one that has waited longest without a request in
// progress; when every connection is in the middle of a request, the new
// one gets 503. A connection whose thread cannot be started gets 503 too.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/router.h"
#include "platform/peer.h"
#include "platform/socket.h"
#include "platform/status.h"
#include "platform/thread_start.h"

namespace garrowin::http {

// What the screen decides about one connection.
struct Admission {
  // Not ok: its message is that of a 403 that ends the connection at once.
  Status refusal;
  // For a served connection: every request's head passes it first (see
  // HeadCheck); empty: none.
  HeadCheck headCheck;
  // Kept while the connection lives and let go when it ends, so that the
  // screen can count what it admitted.
  std::shared_ptr<void> hold;
  // Who the screen found at the far end; every request of the connection
  // carries it (Request::peer).
  platform::PeerAccount peer;

  static Admission serve(platform::PeerAccount peer = {}) { return {{}, {}, {}, std::move(peer)}; }
  static Admission refuse(std::string message) { return {Status::failed(std::move(message)), {}, {}, {}}; }
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::string port = "9090";  // "0" picks a free port
  ConnectionLimits limits;    // body and head sizes, deadlines
  // The most connections served at once; 0 derives it from the open-file
  // limit at listen() (see connectionCap).
  std::size_t maxConnections = 0;
  // Request bytes held in memory across all connections (receive buffers,
  // heads, bodies): four of the largest bodies. A request that would pass
  // it gets 503.
  std::size_t requestBytesLimit = 64 * 1024 * 1024;
  // Starts the thread that takes up the accepting each time a connection
  // is admitted (and later serves the connection that thread admits).
  platform::ThreadStarter startThread = platform::startThread;
  // Screens each connection right after it is accepted, before any byte of
  // it is read: a refused one gets its 403 at once, so it never takes a
  // slot, a thread, budget or a wait; a served one may come with a head
  // check for its requests. Called on the accepting thread, one call at a
  // time, so it must answer quickly. Empty: every connection is served.
  std::function<Admission(const platform::TcpEnds&)> screen;
  // Bytes of replies that may be in flight as copies (see sendsCopy): a
  // reply that comes with a file goes out as a copy of its bytes while the
  // open connections' copies of it would fit in this, and from the file
  // beyond. 0: always from the file.
  std::size_t copyBudget = 4 * 1024 * 1024;
  // The accept loop goes round at least this often, with or without a
  // connection, so that turns() shows it is not stuck (a service manager's
  // watchdog asks). 0: it waits in the accept for as long as it takes.
  std::chrono::milliseconds pulse{0};
  // A socket that listens already (handed over by the last image of the
  // manager), taken up by listen() instead of binding; -1: none.
  platform::NativeSocket inheritedListener = -1;
};

// Whether a reply of `bytes` that has a file is sent as a copy when
// `openConnections` are open. A copy leaves the client fewer, larger pieces
// to read, which costs it less as long as the copies are still in the cache
// when it reads them; once the copies of every open connection would pass
// `budget` (a share of a last-level cache), the file's pages, the same for
// every reply, cost it less.
bool sendsCopy(std::size_t openConnections, std::size_t bytes, std::size_t budget);

// The cap for a soft open-file limit of `openFiles` (0: unknown): half of
// what is left after 64 descriptors for everything else (listener, the
// child's pipes, files), at least 1 and at most 512, so that connections
// never use up the descriptors and a few hundred threads are the most.
std::size_t connectionCap(std::size_t openFiles);

class Server {
 public:
  Server(ServerOptions options, RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The failure's message reads e.g.
  // "listen tcp 127.0.0.1:9090: bind: Address already in use".
  Status listen();
  // The port actually bound (after listen).
  int port() const;
  // The listening socket (after listen), for a hand-over to the next image.
  platform::NativeSocket listeningSocket() const;
  // Accepts until close() is called (ok) or accepting fails. The calling
  // thread accepts first and serves the first connection it admits, so
  // serve() returns once that connection has ended too.
  Status serve();
  // Stops accepting, ends every open connection and waits for their threads.
  void close();

  // Connections open now, on any thread (for tests and diagnostics).
  std::size_t connectionCount() const;
  // How many times the accept loop has gone round (a connection taken or a
  // pulse passed), on any thread.
  std::uint64_t turns() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace garrowin::http
