// What a hostile or careless client can do to the HTTP server, against real
// sockets: deadlines on every wait, the connection cap, the bound on request
// bytes in memory, and failures inside a connection's thread; and the
// pause a swap of the manager's image makes.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "http/server.h"
#include "platform/limits.h"
#include "platform/memory_file.h"
#include "support/test_support.h"

using namespace testing_support;
namespace http = garrowin::http;
using namespace std::chrono_literals;

namespace {

// Deadlines that never end a test by themselves; a test shortens the one
// it is about.
http::ServerOptions patientOptions() {
  http::ServerOptions options;
  options.port = "0";
  auto& t = options.limits.timeouts;
  t.head = t.idle = t.body = t.write = 60s;
  return options;
}

// A server of its own on an ephemeral port, serving on a thread.
class Served {
 public:
  Served(http::ServerOptions options, http::RequestHandler handler)
      : server(std::make_unique<http::Server>(std::move(options), std::move(handler))) {
    if (!server->listen().ok()) throw std::runtime_error("listen failed");
    port = server->port();
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~Served() {
    server->close();
    serving.join();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A complete request that keeps the connection open.
  std::string keepAlive(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\n" + host() + "\r\n";
  }

  std::unique_ptr<http::Server> server;
  int port = 0;

 private:
  std::thread serving;
};

void echo(http::Request& req, http::Response& res) { res.body = "ok " + req.target; }

std::size_t count(const std::string& in, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = in.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Reads until `marker` has arrived; false when the connection ends first.
bool readUntil(int fd, const std::string& marker) {
  std::string got;
  char c;
  while (got.find(marker) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
    got.push_back(c);
  }
  return true;
}

TEST(HttpLimits, AHandlerThatThrowsGets500AndOnlyItsConnectionEnds) {
  Served s(patientOptions(), [](http::Request& req, http::Response& res) {
    if (req.target == "/std") throw std::runtime_error("boom");
    if (req.target == "/other") throw 42;
    res.body = "ok";
  });
  for (const char* target : {"/std", "/other"}) {
    int fd = connectTo(s.port);
    sendAll(fd, s.keepAlive(target));
    bool closed = false;
    const std::string got = readUntilClosed(fd, &closed);
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 500") << target;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << target;
    EXPECT_TRUE(closed) << target;
  }
  EXPECT_EQ(request(s.port, "GET", "/fine").status, 200);
}

TEST(HttpLimits, TheScreensTermsHoldForTheConnectionAndItsHeadsAreJudgedBeforeAnyBody) {
  auto options = patientOptions();
  auto held = std::make_shared<std::atomic<int>>(0);
  struct Hold {
    explicit Hold(std::shared_ptr<std::atomic<int>> count) : n(std::move(count)) { ++*n; }
    ~Hold() { --*n; }
    std::shared_ptr<std::atomic<int>> n;
  };
  options.screen = [held](const garrowin::platform::TcpEnds&) {
    http::Admission a;
    a.hold = std::make_shared<Hold>(held);
    a.headCheck = [](const http::Request& head) {
      return head.rawPath == "/closed" ? garrowin::Status::failed("closed to you") : garrowin::Status();
    };
    return a;
  };
  std::atomic<int> handled{0};
  Served s(options, [&handled](http::Request& req, http::Response& res) {
    ++handled;
    res.body = "ok " + req.target + " " + req.body;
  });
  // The body a refused head announces is never waited for (the body
  // deadline is a minute here).
  int fd = connectTo(s.port);
  sendAll(fd, "POST /closed HTTP/1.1\r\n" + s.host() + "Content-Length: 100000\r\n\r\n");
  bool closed = false;
  std::string got = readUntilClosed(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
  EXPECT_NE(got.find("\r\n\r\nclosed to you\n"), std::string::npos) << got;
  // Requests that pass go on as usual, body and keep-alive included; the
  // first refused one ends the connection.
  fd = connectTo(s.port);
  sendAll(fd, "POST /open HTTP/1.1\r\n" + s.host() + "Content-Length: 4\r\n\r\nbody" + s.keepAlive("/closed") +
                  s.keepAlive("/open"));
  got = readUntilClosed(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(got, "ok /open body"), 1u) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 "), 2u) << got;
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(got.find("ok /open "), got.rfind("ok /open ")) << "nothing after the refusal is served";
  // Every connection's hold lasts while it is open and is let go when it ends.
  EXPECT_TRUE(waitFor([&] { return held->load() == 0; }));
  fd = connectTo(s.port);
  EXPECT_TRUE(waitFor([&] { return held->load() == 1; }));
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return held->load() == 0 && s.server->connectionCount() == 0; })) << held->load();

  // A refusal at the screen is answered before a byte is read.
  auto refusing = patientOptions();
  refusing.screen = [](const garrowin::platform::TcpEnds&) { return http::Admission::refuse("not you"); };
  Served r(refusing, echo);
  fd = connectTo(r.port);
  got = readUntilClosed(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
  EXPECT_NE(got.find("not you\n"), std::string::npos) << got;
}

TEST(HttpLimits, EveryWaitOnAClientEndsAtItsDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds http::Timeouts::*deadline;
    std::string (*sent)(const Served&);
    std::size_t replies;
  };
  const Case cases[] = {
      {"nothing sent", &http::Timeouts::head, [](const Served&) { return std::string(); }, 0},
      {"half a head", &http::Timeouts::head, [](const Served&) { return std::string("GET / HTTP/1.1\r\nHo"); }, 0},
      {"half a body", &http::Timeouts::body,
       [](const Served& s) { return "POST / HTTP/1.1\r\n" + s.host() + "Content-Length: 10\r\n\r\nabc"; }, 0},
      {"idle after a reply", &http::Timeouts::idle, [](const Served& s) { return s.keepAlive("/"); }, 1},
  };
  for (auto& c : cases) {
    auto options = patientOptions();
    options.limits.timeouts.*c.deadline = 100ms;
    Served s(options, echo);
    int fd = connectTo(s.port);
    sendAll(fd, c.sent(s));
    bool closed = false;
    const std::string got = readUntilClosed(fd, &closed, 20s);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(count(got, "HTTP/1.1 200"), c.replies) << c.name;
    EXPECT_EQ(count(got, "HTTP/1.1 "), c.replies) << c.name << ": " << got;
    EXPECT_TRUE(waitFor([&] { return s.server->connectionCount() == 0; })) << c.name;
  }
}

TEST(HttpLimits, AHeadTrickledAByteAtATimeIsCutAtTheHeadDeadline) {
  auto options = patientOptions();
  options.limits.timeouts.head = 300ms;
  Served s(options, echo);
  // About 9 s at a byte per 20 ms: every byte comes well within any gap
  // limit, yet the head as a whole is late.
  const std::string head = "GET / HTTP/1.1\r\n" + s.host() + "X-Pad: " + std::string(400, 'p') + "\r\n\r\n";
  int fd = connectTo(s.port);
  std::size_t sent = 0;
  bool cut = false;
  while (sent < head.size() && !cut) {
    if (::send(fd, &head[sent], 1, MSG_NOSIGNAL) != 1) break;
    ++sent;
    pollfd p{fd, POLLIN, 0};
    cut = ::poll(&p, 1, 20) > 0;  // the server closed the connection (or answered)
  }
  bool closed = false;
  const std::string got = readUntilClosed(fd, &closed);
  ::close(fd);
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(got, "") << "the trickled head was answered";
  EXPECT_TRUE(closed);
}

// Sent from the reply's own bytes, and from a memory file holding them.
TEST(HttpLimits, AReplyTheClientDoesNotReadIsDroppedAtTheWriteDeadline) {
  const auto bytes = std::make_shared<const std::string>(32 << 20, 'x');
  const auto file = garrowin::platform::MemoryFile::create(*bytes);
  ASSERT_TRUE(file);
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    auto options = patientOptions();
    options.limits.timeouts.write = 200ms;
    options.copyBudget = 0;  // the file, however many connections are open
    std::atomic<bool> answered{false};
    Served s(options, [&](http::Request&, http::Response& res) {
      res.sharedBody = bytes;
      if (fromFile) res.sharedFile = file;
      answered = true;
    });
    int fd = connectTo(s.port, 4096);
    sendAll(fd, s.keepAlive("/big"));
    ASSERT_TRUE(waitFor([&] { return answered.load(); }));
    // Never read: the reply cannot leave, so the connection and its thread must.
    EXPECT_TRUE(waitFor([&] { return s.server->connectionCount() == 0; }, 20s));
    ::close(fd);
  }
}

TEST(HttpLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
  auto options = patientOptions();
  options.maxConnections = 2;
  Served s(options, echo);
  int a = connectTo(s.port);  // idle before its first byte
  ASSERT_TRUE(waitFor([&] { return s.server->connectionCount() == 1; }));
  int b = connectTo(s.port);  // idle between requests, since later than a
  sendAll(b, s.keepAlive("/b"));
  EXPECT_EQ(readReply(b).status, 200);

  const auto third = request(s.port, "GET", "/c");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "ok /c");
  bool closed = false;
  EXPECT_EQ(readUntilClosed(a, &closed), "");
  EXPECT_TRUE(closed) << "the longest idle connection is the one to go";
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the other idle connection stays";
  sendAll(b, s.keepAlive("/b2"));
  EXPECT_EQ(readReply(b).body, "ok /b2");
  ::close(a);
  ::close(b);
}

TEST(HttpLimits, ManyIdleConnectionsCannotLockTheOperatorOut) {
  auto options = patientOptions();
  options.maxConnections = 8;
  Served s(options, echo);
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = connectTo(s.port);
    ASSERT_GE(fd, 0);
    if (i % 4 == 0) {  // some after a request, the rest before their first byte
      sendAll(fd, s.keepAlive("/idle"));
      EXPECT_EQ(readReply(fd).status, 200) << i;
    }
    idle.push_back(fd);
  }
  const auto r = request(s.port, "GET", "/operator");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok /operator");
  EXPECT_LE(s.server->connectionCount(), 8u);
  std::size_t closedByServer = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++closedByServer;
    ::close(fd);
  }
  EXPECT_GE(closedByServer, 64u - 8u + 1u);
}

TEST(HttpLimits, WhenNoConnectionIsIdleANewOneGets503) {
  auto options = patientOptions();
  options.maxConnections = 2;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  Served s(options, [&](http::Request& req, http::Response& res) {
    if (req.target == "/hold") {
      std::unique_lock<std::mutex> lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    res.body = "ok";
  });
  HttpReply held[2];
  std::thread holders[2];
  for (int i = 0; i < 2; ++i) holders[i] = std::thread([&, i] { held[i] = request(s.port, "GET", "/hold"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return inside == 2; }));
  }
  const auto turned = request(s.port, "GET", "/");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& t : holders) t.join();
  EXPECT_EQ(turned.status, 503);
  EXPECT_EQ(turned.body, "503 Service Unavailable: too many connections\n");
  EXPECT_EQ(held[0].status, 200);
  EXPECT_EQ(held[1].status, 200);
  EXPECT_EQ(request(s.port, "GET", "/").status, 200);
}

TEST(HttpLimits, AConnectionWithoutAThreadGets503AndServingGoesOn) {
  auto options = patientOptions();
  std::atomic<int> refusals{2};
  options.startThread = [&](std::function<void()> work) {
    if (refusals-- > 0) return garrowin::Status::error(garrowin::Status::Code::Unavailable, "no thread", EAGAIN);
    return garrowin::platform::startThread(std::move(work));
  };
  Served s(options, echo);
  EXPECT_EQ(request(s.port, "GET", "/1").status, 503);
  EXPECT_EQ(request(s.port, "GET", "/2").status, 503);
  EXPECT_EQ(request(s.port, "GET", "/3").body, "ok /3");
  EXPECT_TRUE(waitFor([&] { return s.server->connectionCount() == 0; }));
}

TEST(HttpLimits, RequestBytesInMemoryAreBoundedAcrossConnections) {
  auto options = patientOptions();
  options.requestBytesLimit = 1 << 20;
  Served s(options, [](http::Request& req, http::Response& res) { res.body = std::to_string(req.body.size()); });
  // The 100 Continue comes after the body's bytes were taken from the budget.
  auto announce = [&](std::size_t length, const char* connection) {
    int fd = connectTo(s.port);
    sendAll(fd, "POST / HTTP/1.1\r\n" + s.host() + "Content-Length: " + std::to_string(length) +
                    "\r\nExpect: 100-continue\r\nConnection: " + connection + "\r\n\r\n");
    return fd;
  };
  int a = announce(600'000, "close");
  ASSERT_TRUE(readUntil(a, "HTTP/1.1 100 Continue\r\n\r\n"));

  int b = announce(600'000, "close");  // together with a, past the bound
  bool closed = false;
  std::string got = readUntilClosed(b, &closed);
  ::close(b);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503");
  EXPECT_TRUE(closed);

  // A chunked body announces nothing; it is stopped as it grows.
  int d = connectTo(s.port);
  sendAll(d, "POST / HTTP/1.1\r\n" + s.host() + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'd') + "\r\n";
  for (int i = 0; i < 24 && sendAll(d, chunk); ++i) {
  }
  ::shutdown(d, SHUT_WR);
  got = readUntilClosed(d);
  ::close(d);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503");

  // What b and d held came back: this one fits beside a only without it.
  int c = announce(300'000, "close");
  ASSERT_TRUE(readUntil(c, "HTTP/1.1 100 Continue\r\n\r\n"));
  sendAll(c, std::string(300'000, 'c'));
  got = readUntilClosed(c);
  ::close(c);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(got.ends_with("\r\n\r\n300000")) << got.substr(0, 200);

  sendAll(a, std::string(600'000, 'a'));
  got = readUntilClosed(a);
  ::close(a);
  EXPECT_TRUE(got.ends_with("\r\n\r\n600000")) << got.substr(0, 200);
  EXPECT_TRUE(waitFor([&] { return s.server->connectionCount() == 0; }));
}

// A handler's wait that the test opens: `inside` counts the requests
// that reached it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool reached(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A pause (the swap's) takes no connection until resume and waits for the
// request in progress, up to its bound; what came meanwhile is then served.
TEST(HttpLimits, APauseFinishesTheRequestInProgressAndLeavesNewConnectionsWaitingUntilResume) {
  Gate gate;
  std::atomic<bool> finished{false};
  Served s(patientOptions(), [&](http::Request& req, http::Response& res) {
    if (req.target == "/hold") {
      gate.pass();
      finished = true;
    }
    res.body = "ok " + req.target;
  });
  HttpReply held;
  std::thread holder([&] { held = request(s.port, "GET", "/hold"); });
  ASSERT_TRUE(gate.reached(1));

  // At its bound the pause tells of the request it could not wait out; the
  // server stays paused.
  EXPECT_EQ(s.server->pause(std::chrono::steady_clock::now() + 50ms), 1u);
  int waiting = connectTo(s.port);  // in the backlog
  ASSERT_GE(waiting, 0);
  sendAll(waiting, "GET /new HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n");

  std::size_t left = 99;
  bool finishedFirst = false;
  std::thread pauser([&] {
    left = s.server->pause(std::chrono::steady_clock::now() + 60s);
    finishedFirst = finished;
  });
  gate.release();
  pauser.join();
  holder.join();
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(finishedFirst) << "the pause returned before the request in progress had finished";
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, "ok /hold");
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection was served while paused";

  s.server->resume();
  const HttpReply later = readReply(waiting);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "ok /new");
  ::close(waiting);
}

// A stream does not hold the pause; a request that begins on a kept
// connection while paused is not read: the connection closes unanswered.
TEST(HttpLimits, APauseDoesNotWaitForAStreamAndClosesAKeptConnectionThatBeginsARequest) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  Served s(patientOptions(), [&](http::Request& req, http::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(req.target);
    }
    if (req.target == "/stream") {
      res.stream = [&](http::BodyWriter& out) {
        if (out.write("first\n")) gate.pass();
      };
      return;
    }
    res.body = "ok " + req.target;
  });
  int kept = connectTo(s.port);
  sendAll(kept, s.keepAlive("/kept"));
  ASSERT_EQ(readReply(kept).body, "ok /kept");
  int stream = connectTo(s.port);
  sendAll(stream, s.keepAlive("/stream"));
  ASSERT_TRUE(readUntil(stream, "first\n"));
  ASSERT_TRUE(gate.reached(1));

  EXPECT_EQ(s.server->pause(std::chrono::steady_clock::now() + 30s), 0u);
  sendAll(kept, s.keepAlive("/late"));
  bool closed = false;
  EXPECT_EQ(readUntilClosed(kept, &closed), "");
  EXPECT_TRUE(closed);
  ::close(kept);

  s.server->resume();
  EXPECT_EQ(request(s.port, "GET", "/after").body, "ok /after");
  gate.release();
  readUntilClosed(stream);
  ::close(stream);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/kept", "/stream", "/after"}));
}

TEST(HttpLimits, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) GTEST_SKIP() << "no room below the hard limit";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const garrowin::Status raised = garrowin::platform::raiseOpenFileLimit();
  const std::size_t seen = garrowin::platform::openFileLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(raised.ok()) << raised.message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(seen, static_cast<std::size_t>(before.rlim_max));
}

}  // namespace
