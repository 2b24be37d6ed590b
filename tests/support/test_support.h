// Helpers shared by the tests: temporary directories, a raw HTTP client on
// real sockets, and waiting for a condition instead of sleeping blindly.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace garrowin {
struct GUI;
}

namespace testing_support {

// A copy of the record's log lines, oldest first.
std::vector<std::string> logLines(const garrowin::GUI& gui);

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0644);
std::string readFile(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);
bool fileExists(const std::string& path);

struct HttpReply {
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::string header(const std::string& lowerName) const;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Reads one reply from an open connection (Content-Length framed, or until
// the peer closes), leaving the connection open.
HttpReply readReply(int fd, bool headOnly = false);

// Sends `raw` bytes to 127.0.0.1:port and reads one reply (Content-Length
// framed, or until the peer closes). `headOnly` for replies to HEAD.
HttpReply sendRaw(int port, const std::string& raw, bool headOnly = false);

// A loopback port that was free a moment ago (the kernel's choice).
int freePort();

// A connected socket to 127.0.0.1:port (-1 on failure). A `receiveBuffer`
// other than 0 is set before connecting, to make a client that reads slowly.
int connectTo(int port, int receiveBuffer = 0);

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, const std::string& data);

// Reads until the peer closes (or resets) the connection, for at most
// `limit`; `closed` tells which of the two ended the reading.
std::string readUntilClosed(int fd, bool* closed = nullptr,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// A request with Host "127.0.0.1:<port>" and Connection: close.
HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::map<std::string, std::string>& extraHeaders = {});

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testing_support
