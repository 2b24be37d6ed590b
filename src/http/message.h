// The request and reply as handlers see them, free of the HTTP library.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory_file.h"
#include "platform/peer.h"

namespace garrowin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // the token as sent, case kept ("GET", "post")
  std::string target;  // as sent: path and query
  // The target split once, when the request is read (see target.h): false
  // for a form the server does not serve ("*", garbage).
  bool targetSplit = false;
  bool absoluteForm = false;
  std::string scheme, authority;  // absolute form only, as sent
  std::string rawPath;            // still escaped; "/" when an absolute form has none
  std::string path;    // percent-decoded path, set by the router
  std::string query;   // raw query string without "?"
  std::string serverPort;  // the port the connection came in on ("9090")
  // Who owns the connection's far end, as the server's screen found it
  // (empty id: no screen, or the owner's account could not be read).
  platform::PeerAccount peer;
  Headers headers;
  std::string body;
  int versionMajor = 1, versionMinor = 1;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// The body of a reply that is written over time (server-sent events).
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends `bytes` at once. False when the client has gone or took no byte
  // for the write deadline: the stream must end then.
  virtual bool write(std::string_view bytes) = 0;
};

// Runs on the connection's thread after the head has gone, for as long as
// the stream lasts; the connection closes when it returns.
using StreamBody = std::function<void(BodyWriter&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared with others (a cached reply), sent in place of `body`
  // when set, so that it needs no copy.
  std::shared_ptr<const std::string> sharedBody;
  // The same bytes as `sharedBody` in a file the system can send from
  // without copying them (platform/memory_file.h); optional, and only ever
  // set together with `sharedBody`.
  std::shared_ptr<const platform::MemoryFile> sharedFile;

  // Set for a streamed reply: the head carries no Content-Length, and the
  // body is what `stream` writes until the connection closes. A HEAD
  // request gets the head only; `stream` is then never called.
  StreamBody stream;

  std::string_view payload() const { return sharedBody ? std::string_view(*sharedBody) : body; }

  // Replaces every header of that name (case-insensitive).
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  std::string_view get(std::string_view name) const;
};

// Plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", no Content-Length, body message + "\n".
void writeError(Response& res, int status, std::string_view message);

// "OK", "Not Found", ...
const char* reasonPhrase(int status);

}  // namespace garrowin::http
