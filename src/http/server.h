// HTTP/1.1 server: a synchronous accept loop and one thread per connection.
//
// Before a request reaches the handler the server refuses, with 403, what a
// web page in the operator's browser could send: a Host other than the
// listening address ("127.0.0.1:PORT" or "localhost:PORT"), and for methods
// other than GET and HEAD an Origin other than "http://" plus one of those.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/router.h"

namespace garrowin::http {

// The server's handler may change the request (the router sets its path).
using RequestHandler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::string port = "9090";                 // "0" picks a free port
  std::size_t bodyLimit = 16 * 1024 * 1024;  // larger bodies get 413
};

class Server {
 public:
  Server(ServerOptions options, RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Returns "" or the failure, e.g.
  // "listen tcp 127.0.0.1:9090: bind: Address already in use".
  std::string listen();
  // The port actually bound (after listen).
  int port() const;
  // Accepts until close() is called (returns "") or accepting fails
  // (returns the description).
  std::string serve();
  // Stops accepting, ends every open connection and waits for their threads.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace garrowin::http
