/*
 * Gives tests temporary directories, file helpers, polling and a small blocking HTTP client for
 * the loopback address. request() formats a message and sendRaw() connects, sends it and lets
 * readReply() collect the answer, parsing all bytes so far after each read until parseReply()
 * finds it complete or the connection ends. The steps also work singly; whoever calls connectTo()
 * directly must close the descriptor.
 */
#include "support/test_support.h"

#include "manager/gui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

std::vector<std::string> logLines(const garrowin::GUI& gui) {
  std::vector<std::string> lines;
  gui.readLogs([&](const garrowin::LogBuffer& log) { lines = log.snapshot(); });
  return lines;
}


TempDir::TempDir() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/garrowin-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep filesystem errors from throwing out of a destructor.
  std::error_code ec;
  // Restore write permission so that tests which made things read-only clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each directory gets its permissions here before the iterator's next step descends into it,
    // so a locked directory can be opened.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    // The inner scope closes and flushes the stream before the chmod, so a read-only mode cannot
    // hinder the write, and the given mode applies whatever the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n" gives one line, "a\n\n" gives two, and empty text
  // gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string, just like an empty file.
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string HttpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

static HttpReply parseReply(const std::string& raw, bool headOnly, bool* complete) {
  HttpReply r;
  r.raw = raw;
  *complete = false;
  auto end = raw.find("\r\n\r\n");
  // Without the blank line the header block is still arriving: only raw is filled and the reply
  // stays incomplete.
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status is at 9 to 11 and the reason starts at 13. The size check
  // keeps both substr() calls in range.
  if (line.size() > 12) {
    r.status = std::atoi(line.substr(9, 3).c_str());
    r.reason = line.substr(13);
    if (!r.reason.empty() && r.reason.back() == '\r') r.reason.pop_back();
  }
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case because header() looks them up exactly.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    r.headers.emplace(name, value);
  }
  // A reply with neither headOnly nor Content-Length is never marked complete; its body is
  // whatever arrives before the connection ends.
  r.body = raw.substr(end + 4);
  if (headOnly) {
    *complete = true;
  } else if (r.has("content-length")) {
    std::size_t len = std::stoul(r.header("content-length"));
    if (r.body.size() >= len) {
      // Bytes beyond the announced length are cut from the body but remain in raw.
      r.body.resize(len);
      *complete = true;
    }
  }
  return r;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname() then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, because the TCP handshake fixes the window scaling from the buffer
  // size.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process. send() may take only part, hence the loop.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readUntilClosed(int fd, bool* closed, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[65536];
  for (;;) {
    // Recomputed on each pass, so data trickling in cannot stretch the limit. The check for zero
    // or less also keeps a negative timeout, which means waiting forever, from reaching poll().
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (closed) *closed = false;
      return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A receive error such as a reset counts as closed too, not just an orderly end.
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

HttpReply readReply(int fd, bool headOnly) {
  std::string got;
  char buf[65536];
  HttpReply reply;
  bool complete = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    reply = parseReply(got, headOnly, &complete);
    if (complete) break;
  }
  if (!complete) reply = parseReply(got, headOnly, &complete);
  return reply;
}

HttpReply sendRaw(int port, const std::string& raw, bool headOnly) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // The result is ignored on purpose of reading on: a server that refuses a request early may
  // already have replied.
  sendAll(fd, raw);
  HttpReply reply = readReply(fd, headOnly);
  ::close(fd);
  return reply;
}

HttpReply request(int port, const std::string& method, const std::string& target,
                  const std::string& body, const std::map<std::string, std::string>& extra) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (!extra.count("Host")) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : extra) raw += k + ": " + v + "\r\n";
  // Asks the server to close afterwards, which ends the read for replies without a Content-Length.
  raw += "Connection: close\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  // A HEAD reply may announce a length but carries no body, so the reader must stop at the
  // headers.
  return sendRaw(port, raw, method == "HEAD");
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check counts a condition that came true during the final sleep. The condition may run
  // many times, and passTimeUntil() relies on that to advance its clock.
  return condition();
}

}  // namespace testing_support
