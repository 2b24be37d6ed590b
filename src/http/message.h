// The request and reply as handlers see them, free of the HTTP library.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace garrowin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // the token as sent, case kept ("GET", "post")
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, set by the router
  std::string query;   // raw query string without "?", set by the router
  Headers headers;
  std::string body;
  int versionMajor = 1, versionMinor = 1;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared with others (a cached reply), sent in place of `body`
  // when set, so that it needs no copy.
  std::shared_ptr<const std::string> sharedBody;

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
