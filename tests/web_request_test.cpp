// One probe of a web interface against real sockets on 127.0.0.1: what it
// sends, which replies count as an answer, and the deadline, which an
// injected clock decides. Portable: it runs on Windows (under Wine) too.
#include "supervisor/web_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using garrowin::askForStatusLine;
using garrowin::readStatusLine;
using garrowin::StatusLine;
using std::chrono::milliseconds;
using testing_support::ManualClock;

bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A listener on an ephemeral port of 127.0.0.1. With `reply`, it accepts one
// connection, reads the request's head, writes the pieces one by one and
// closes; without, it accepts nothing (connections wait in its backlog).
class StandIn {
 public:
  explicit StandIn(std::optional<std::vector<std::string>> reply = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor_.local_endpoint().port();
    if (!reply) return;
    serving_ = std::thread([this, pieces = *reply] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true), ec);
      asio::read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
      for (const std::string& p : pieces) asio::write(s, asio::buffer(p), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~StandIn() {
    if (serving_.joinable()) serving_.join();
  }
  // What the probe sent, once the stand-in has served it.
  std::string request() {
    if (serving_.joinable()) serving_.join();
    return request_;
  }

  std::uint16_t port = 0;

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string request_;
  std::thread serving_;
};

TEST(WebRequest, StatusLines) {
  const std::string longReason = "HTTP/1.1 200 " + std::string(4096, 'x');
  const struct {
    std::string received;
    StatusLine line;
  } cases[] = {
      {"", StatusLine::Incomplete},
      {"HTTP/1.", StatusLine::Incomplete},
      {"HTTP/1.1 200 OK", StatusLine::Incomplete},
      {"HTTP/1.1 200 OK\r\n", StatusLine::Complete},
      {"HTTP/1.0 404 Not Found\nContent-Length: 0\n\n", StatusLine::Complete},
      {"HTTP/1.1 503\r\n", StatusLine::Complete},  // a reason may be left out
      {"HTTP/2.0 500 Oops\r\n", StatusLine::Complete},
      {"SSH-2.0-OpenSSH_9.2\r\n", StatusLine::Invalid},
      {"http/1.1 200 OK\r\n", StatusLine::Invalid},
      {"HTTP/1.1 20 OK\r\n", StatusLine::Invalid},
      {"HTTP/1.1 2000 OK\r\n", StatusLine::Invalid},
      {"HTTP/11 200 OK\r\n", StatusLine::Invalid},
      {"\r\nHTTP/1.1 200 OK\r\n", StatusLine::Invalid},
      {longReason, StatusLine::Invalid},
      {longReason + "\r\n", StatusLine::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readStatusLine(c.received), c.line) << c.received.substr(0, 40);
  }
}

TEST(WebRequest, AnyStatusLineIsAnAnswerAndNothingElseIs) {
  const struct {
    std::string name;
    std::vector<std::string> reply;
    bool answered;
  } cases[] = {
      {"an error code in three writes", {"HTT", "P/1.1 500 Internal", " Server Error\r", "\nbody"}, true},
      {"a redirect with headers", {"HTTP/1.1 302 Found\r\nLocation: /login\r\n\r\n"}, true},
      {"a status line cut off by the close", {"HTTP/1.1 200 O"}, false},
      {"another protocol", {"SSH-2.0-OpenSSH_9.2\r\n"}, false},
      {"a close without a byte", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standIn(c.reply);
    ManualClock clock;  // never moved: the deadline never passes
    EXPECT_EQ(askForStatusLine(standIn.port, clock, clock.now() + std::chrono::seconds(3), [] { return true; }),
              c.answered);
  }
}

TEST(WebRequest, TheRequestIsAGetOfTheRootThatClosesAndNamesTheManager) {
  StandIn standIn(std::vector<std::string>{"HTTP/1.1 200 OK\r\n\r\n"});
  ManualClock clock;
  ASSERT_TRUE(askForStatusLine(standIn.port, clock, clock.now() + std::chrono::seconds(3), [] { return true; }));
  const std::string request = standIn.request();
  const std::string port = std::to_string(standIn.port);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET / HTTP/1.1");
  for (const std::string& header : {"\r\nHost: 127.0.0.1:" + port + "\r\n", std::string("\r\nConnection: close\r\n"),
                                   std::string("\r\nUser-Agent: Garrowin-Manager/")}) {
    EXPECT_NE(request.find(header), std::string::npos) << header << " in\n" << request;
  }
}

// A listener that accepts nothing: the probe waits until the injected
// clock passes the deadline, and not a moment less.
TEST(WebRequest, ASilentListenerIsWaitedForUntilTheDeadline) {
  StandIn standIn;
  ManualClock clock;
  std::atomic<int> looks{0};
  const auto deadline = clock.now() + std::chrono::seconds(3);
  auto probe = std::async(std::launch::async, [&] {
    return askForStatusLine(standIn.port, clock, deadline, [&] {
      ++looks;
      return true;
    });
  });
  clock.advance(milliseconds(2900));
  // Two more looks: it has read the clock after the move and gone on.
  const int seen = looks.load();
  ASSERT_TRUE(eventually([&] { return looks.load() >= seen + 2; }));
  clock.advance(milliseconds(100));
  EXPECT_FALSE(probe.get());
}

TEST(WebRequest, NoListenerAndAProbeNoLongerWantedEndAtOnce) {
  ManualClock clock;
  std::uint16_t closedPort;
  {
    StandIn gone;
    closedPort = gone.port;
  }
  EXPECT_FALSE(askForStatusLine(closedPort, clock, clock.now() + std::chrono::seconds(3), [] { return true; }));

  StandIn silent;
  std::atomic<bool> wanted{true};
  auto probe = std::async(std::launch::async, [&] {
    return askForStatusLine(silent.port, clock, clock.now() + std::chrono::seconds(3), [&] { return wanted.load(); });
  });
  wanted = false;
  EXPECT_FALSE(probe.get());
}

}  // namespace
