// The HTTP layer against a real socket: routing, methods, HEAD, redirects,
// framing, the Host and Origin checks, malformed and oversized requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "support/live_server.h"

using namespace testing_support;

namespace {

// GoogleTest builds a new fixture for each test, so each one talks to its own LiveServer. The
// checks on log lines and on config.yaml rely on that: what one test saves or logs must not show
// up in another.
class Http : public ::testing::Test {
 protected:
  LiveServer live;
  std::string host() { return "127.0.0.1:" + std::to_string(live.port); }
};

TEST_F(Http, RoutesEveryMethodToTheRightHandler) {
  struct Case { std::string method, target; int status; std::string type, bodyStart; };
  // A path that matches no API route gets the page with 200, whatever the method: "/api/status/"
  // differs from the route by its last slash, so it falls through too. Matching is done on the
  // decoded path without the query, so %73 counts as "s". The four routes that answer 405 take
  // POST only, and "post" is not POST because method names are case-sensitive.
  const Case cases[] = {
      {"GET", "/api/status", 200, "application/json", "{\"status\":\"stopped\""},
      {"POST", "/api/status", 200, "application/json", "{\"status\":\"stopped\""},
      {"DELETE", "/api/logs", 200, "application/json", "{\"logs\":[]}\n"},
      {"GET", "/api/config", 200, "application/json", "{\"content\":\"# Garrowin Configuration"},
      {"GET", "/", 200, "text/html", "<!DOCTYPE html>"},
      {"GET", "/favicon.ico", 200, "text/html", "<!DOCTYPE html>"},
      {"PUT", "/api/unknown", 200, "text/html", "<!DOCTYPE html>"},
      {"GET", "/api/status/", 200, "text/html", "<!DOCTYPE html>"},
      {"GET", "/api/%73tatus", 200, "application/json", "{\"status\""},
      {"GET", "/api/status?x=1&y=<2>", 200, "application/json", "{\"status\""},
      {"GET", "/api/start", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
      {"post", "/api/config/save", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
      {"PATCH", "/api/restart", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
      {"BREW", "/api/stop", 405, "text/plain; charset=utf-8", "Method not allowed\n"},
  };
  for (auto& c : cases) {
    auto r = request(live.port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.method << " " << c.target;
    // Only the start is compared, as the page and the configuration text are long. A body shorter
    // than bodyStart makes the comparison fail rather than throw, since substr cuts the length
    // down to what is there.
    EXPECT_EQ(r.body.substr(0, c.bodyStart.size()), c.bodyStart) << c.method << " " << c.target;
  }
  EXPECT_EQ(request(live.port, "GET", "/api/start").header("x-content-type-options"), "nosniff");
  // The 405 cases run after the DELETE of /api/logs, so that request cannot hide a line they might
  // have left.
  EXPECT_TRUE(testing_support::logLines(*live.gui).empty()) << "a refused request must leave no trace";
}

TEST_F(Http, EveryReplyHasDateAndLengthButNoServerHeader) {
  // One target for each kind of reply: JSON, the page, a 405 and the redirect that an unclean path
  // such as "//x" gets.
  for (const char* target : {"/api/status", "/", "/api/start", "//x"}) {
    auto r = live.get(target);
    EXPECT_FALSE(r.header("date").empty()) << target;
    EXPECT_TRUE(r.header("date").ends_with(" GMT")) << target;
    EXPECT_FALSE(r.has("server")) << target;
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size())) << target;
  }
}

TEST_F(Http, HeadGetsTheHeadersOfGetAndNoBody) {
  for (const char* target : {"/api/status", "/", "/api/logs", "/api/config"}) {
    auto get = live.get(target);
    auto head = request(live.port, "HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
    // The length must be that of the body GET would send, although none follows. Both requests see
    // the same idle server and empty log, so the two lengths can be compared directly.
    EXPECT_EQ(head.header("content-length"), get.header("content-length")) << target;
    EXPECT_TRUE(head.body.empty()) << target;
  }
}

TEST_F(Http, UncleanPathsRedirectToTheCleanOneKeepingTheQuery) {
  struct Case { const char* target; const char* location; };
  // Cleaning works on the decoded path: in "/x/%2e%2e/api/status" the middle part becomes "..",
  // which takes "/x" away. What cannot stand raw in a header is encoded again, so %0d comes back
  // as %0D. The query is not decoded or cleaned: %41 stays as it is, and only the raw bytes 0x80
  // and 0xff turn into %80 and %FF.
  const Case cases[] = {
      {"//api//status", "/api/status"},
      {"/api/../api/logs?tail=1", "/api/logs?tail=1"},
      {"/./", "/"},
      {"/a/b/../", "/a/"},
      {"/x/%2e%2e/api/status", "/api/status"},
      {"/%0d%0aSet-Cookie:%20x//", "/%0D%0ASet-Cookie:%20x/"},
      {"//api/logs?q=\x80\xff%41\"<>", "/api/logs?q=%80%FF%41\"<>"},
  };
  for (auto& c : cases) {
    auto r = live.get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    // Decoded CR and LF written raw into Location would end that header, and the rest of the path
    // would be read as a Set-Cookie header of its own.
    EXPECT_FALSE(r.has("set-cookie")) << c.target;
  }
  // A POST that would need cleaning reaches no handler.
  auto r = live.post("/api//config/save", R"({"content":"x"})");
  EXPECT_EQ(r.status, 301);
  EXPECT_FALSE(fileExists(live.dir.file("config.yaml")));
}

TEST_F(Http, OnlyOurOwnHostAndOriginGetThrough) {
  const std::string p = std::to_string(live.port);
  struct Case { std::string method, host, origin; int status; };
  // Host is compared as a whole with the port, ignoring case: a missing port fails, and so does
  // one with a digit in front. Origin is judged on POST but not on GET, and scheme, host and port
  // must all match, so "null", https and an address that merely begins like ours are refused.
  const Case cases[] = {
      {"GET", "127.0.0.1:" + p, "", 200},
      {"GET", "localhost:" + p, "", 200},
      {"GET", "LocalHost:" + p, "", 200},
      {"GET", "evil.example:" + p, "", 403},
      {"GET", "127.0.0.1", "", 403},
      {"GET", "127.0.0.1:1" + p, "", 403},
      {"GET", "127.0.0.1:" + p, "http://evil.example", 200},  // the browser keeps the reply from the page
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"POST", "127.0.0.1:" + p, "http://localhost:" + p, 200},
      {"POST", "127.0.0.1:" + p, "http://evil.example", 403},
      {"POST", "127.0.0.1:" + p, "null", 403},
      {"POST", "127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p + ".evil.example", 403},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> headers{{"Host", c.host}};
    // An empty origin in the table stands for a request with no Origin header at all, not for an
    // empty header.
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    auto r = request(live.port, c.method, "/api/config/save", R"({"content":"saved"})", headers);
    int expected = c.status;
    // In the table 200 means "past the Host and Origin checks". The save route takes no GET, so
    // such a request shows that it got through by its 405, where a refused one has 403.
    if (c.method == "GET" && expected == 200) expected = 405;  // reached the handler
    EXPECT_EQ(r.status, expected) << c.method << " Host " << c.host << " Origin " << c.origin;
    if (expected == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
    }
  }
  // Only the two accepted POSTs wrote the file.
  EXPECT_EQ(readFile(live.dir.file("config.yaml")), "saved");
  auto lines = testing_support::logLines(*live.gui);
  // One line for each accepted save. The refused requests and the GETs that ended in 405 add none.
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Http, AnAbsoluteTargetIsJudgedByItsOwnAuthority) {
  const std::string p = std::to_string(live.port);
  struct Case { std::string method, target, host; int status; };
  // When the target is a full URL, its authority is checked in place of the Host header, in both
  // directions: a good one passes with a foreign Host, a foreign one fails with a good Host.
  // Scheme and host ignore case, but https and a user part before "@" are refused. "?x=1" straight
  // after the port means an empty path, which is served as "/".
  const Case cases[] = {
      {"GET", "http://127.0.0.1:" + p + "/api/status", "127.0.0.1:" + p, 200},
      {"GET", "HTTP://LOCALHOST:" + p + "/api/status", "127.0.0.1:" + p, 200},
      {"GET", "http://127.0.0.1:" + p + "/api/status", "evil.example", 200},  // Host gives way to it
      {"GET", "http://evil.example/api/status", "127.0.0.1:" + p, 403},
      {"GET", "http://evil.example:" + p + "/api/status", "127.0.0.1:" + p, 403},
      {"GET", "https://127.0.0.1:" + p + "/api/status", "127.0.0.1:" + p, 403},
      {"GET", "http://x@127.0.0.1:" + p + "/api/status", "127.0.0.1:" + p, 403},
      {"GET", "http://127.0.0.1:" + p + "?x=1", "127.0.0.1:" + p, 200},  // the page
      {"POST", "http://evil.example/api/config/save", "127.0.0.1:" + p, 403},
  };
  for (auto& c : cases) {
    auto r = request(live.port, c.method, c.target, c.method == "POST" ? R"({"content":"x"})" : "",
                     {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " Host " << c.host;
  }
  // The POST in the table had a good Host and a valid body, so a file here would mean that its
  // foreign authority was overlooked.
  EXPECT_FALSE(fileExists(live.dir.file("config.yaml")));
}

// Requests the server must not frame, store or pass on; each closes the
// connection, and the manager goes on serving.
TEST_F(Http, RequestsThatCannotBeTakenAreRefusedAndServingGoesOn) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string save = "POST /api/config/save HTTP/1.1\r\n" + h;
  const std::string body = R"({"content":"saved"})";
  // 13 is hexadecimal for the 19 bytes of body. The text stops after the last chunk's "0" line,
  // without the empty line that ends the message, so that each case can add either a trailer field
  // or just that ending.
  const std::string chunked = "13\r\n" + body + "\r\n0\r\n";
  // One byte more than the longest value accepted at the end of this test. It serves as value, as
  // name and as trailer value, since the same limit holds for all three.
  const std::string big(65534, 'v');
  struct Case { std::string name, raw; int status; };
  // Chunked is the one transfer coding taken. Any use of gzip gives 501, whether in one header, in
  // two or alone, and chunked in an HTTP/1.0 request gives 400. Oversized fields give 431, also in
  // a trailer, where the body has already been read.
  const Case cases[] = {
      {"two Hosts", "GET /api/status HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"two Hosts, one foreign", "GET /api/status HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      {"gzip, chunked", save + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked + "\r\n", 501},
      {"gzip then chunked",
       save + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "\r\n", 501},
      {"gzip alone", save + "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      {"chunked on HTTP/1.0",
       "POST /api/config/save HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "\r\n", 400},
      {"field value of 65534 bytes", "GET /api/status HTTP/1.1\r\n" + h + "X-Big: " + big + "\r\n\r\n", 431},
      {"field name of 65534 bytes", "GET /api/status HTTP/1.1\r\n" + h + big + ": v\r\n\r\n", 431},
      {"trailer field of 65534 bytes",
       save + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "X-Big: " + big + "\r\n\r\n", 431},
      {"head over 1 MiB", "GET /api/status HTTP/1.1\r\n" + h + "X-A: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
      {"trailer over 1 MiB",
       save + "Transfer-Encoding: chunked\r\n\r\n" + chunked + "X-A: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
  };
  for (auto& c : cases) {
    int fd = connectTo(live.port);
    // The server may refuse and close before it has taken a request of a megabyte, so a send that
    // fails is not an error here. The reply and the close decide.
    sendAll(fd, c.raw);
    bool closed = false;
    auto got = readUntilClosed(fd, &closed);
    ::close(fd);
    // Twelve characters are "HTTP/1.1 " and the three digits. The refusal has that version even
    // for the HTTP/1.0 case, unlike the successful HTTP/1.0 reply in the next test.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
    // Once a request cannot be framed, nobody can tell where the next one starts. Leftover bytes
    // would be taken for a new request if the connection stayed open.
    EXPECT_TRUE(closed) << c.name;
  }
  // The refused saves carry a complete, valid body, so a file would mean that the handler ran
  // before the framing or the trailer had been checked.
  EXPECT_FALSE(fileExists(live.dir.file("config.yaml")));

  // What is allowed still is: a value of 65,533 bytes, a plain chunked body.
  auto r = sendRaw(live.port, "GET /api/status HTTP/1.1\r\n" + h + "X-Big: " + std::string(65533, 'v') +
                                  "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // Here the same chunked text ends with a small trailer field, which shows that trailers as such
  // are accepted.
  r = sendRaw(live.port, save + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked +
                             "X-Trailer: t\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile(live.dir.file("config.yaml")), "saved");
}

TEST_F(Http, HostRulesByProtocolVersion) {
  // HTTP/1.0 does not require a Host header, so its absence passes the Host check. It also closes
  // by default, hence no Connection header here.
  auto http10 = sendRaw(live.port, "GET /api/status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http10.status, 200);
  EXPECT_EQ(http10.raw.substr(0, 8), "HTTP/1.0");
  // HTTP/1.1 requires Host, so the same request without one is malformed: 400, not the 403 of a
  // wrong host.
  auto http11 = sendRaw(live.port, "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http11.status, 400);
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = connectTo(live.port);
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::string last = "GET /api/logs HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  // All three go out in one send, so the server may read the second and third together with the
  // first. It must keep those bytes and answer them in turn.
  const std::string all = req + req + last;  // pipelined
  ASSERT_EQ(::send(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
  std::string got = readUntilClosed(fd);  // ends because of Connection: close
  ::close(fd);
  std::size_t count = 0;
  // The step of one at the end of each round moves past the match just counted; otherwise find
  // would return the same position for ever.
  for (std::size_t pos = 0; (pos = got.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_NE(got.find("{\"logs\":[]}\n"), std::string::npos);

  // HTTP/1.0 keeps the connection only when asked to.
  fd = connectTo(live.port);
  const std::string ka = "GET /api/status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string end = "GET /api/status HTTP/1.0\r\n\r\n";
  // The first request asks to keep the connection and the second does not, so the server must
  // answer both and then close, which lets the read end.
  const std::string both = ka + end;
  ASSERT_EQ(::send(fd, both.data(), both.size(), 0), static_cast<ssize_t>(both.size()));
  got = readUntilClosed(fd);
  ::close(fd);
  EXPECT_NE(got.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.0 200 OK"), 0u);
  // The first reply starts at offset 0, so a search from 10 can only find the second one.
  EXPECT_NE(got.find("HTTP/1.0 200 OK", 10), std::string::npos);
}

// The first request renders the log, the second keeps the rendering in a
// memory file, and the later ones are sent from that file or as copies of
// it, as the copy budget decides: all the same.
TEST(HttpReplies, AnUnchangedLogIsTheSameReplyEveryTimeAndTheConnectionStaysInStep) {
  // A budget of 0 allows no copy, which forces the path through the file. The default budget
  // leaves room for the copy of this single connection.
  for (const std::size_t budget : {std::size_t(0), garrowin::http::ServerOptions{}.copyBudget}) {
    SCOPED_TRACE(budget == 0 ? "from the file" : "as copies");
    garrowin::http::ServerOptions options;
    options.copyBudget = budget;
    LiveServer live(options);
    const std::string host = "127.0.0.1:" + std::to_string(live.port);
    // A thousand lines of 100 characters are 100,000 bytes before stamps and JSON quoting, hence
    // the size check below. The changing letter makes a shifted or repeated piece show up in the
    // comparison.
    for (int i = 0; i < 1000; ++i) live.gui->appendLog(std::string(100, static_cast<char>('a' + i % 26)));
    int fd = connectTo(live.port);
    const std::string get = "GET /api/logs HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const std::string head = "HEAD /api/logs HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    HttpReply first;
    for (int i = 0; i < 5; ++i) {
      // The HEAD sits between GETs on the same connection. If body bytes followed it, the reader
      // would take them for the start of reply 4 and the status check would fail.
      const bool isHead = i == 3;
      ASSERT_TRUE(sendAll(fd, isHead ? head : get));
      const HttpReply r = readReply(fd, isHead);
      ASSERT_EQ(r.status, 200) << i;
      if (i == 0) {
        first = r;
        EXPECT_GT(first.body.size(), 100000u);
      }
      EXPECT_EQ(r.header("content-length"), std::to_string(first.body.size())) << i;
      EXPECT_EQ(r.body, isHead ? "" : first.body) << i;
    }
    ::close(fd);
  }
}

// Copies while the open connections' copies fit in the budget; never for
// nothing, and no overflow for sizes near the top.
TEST(HttpReplies, AReplyWithAFileIsCopiedOnlyWhileTheCopiesFitTheBudget) {
  using garrowin::http::sendsCopy;
  constexpr std::size_t kMiB = 1 << 20, top = std::numeric_limits<std::size_t>::max();
  // 36 x 114,011 is 4,104,396, which fits in the 4,194,304 bytes of 4 MiB; 37 x 114,011 is
  // 4,218,407, which does not. In the last row, top times 2 would wrap round to a small number and
  // seem to fit, while 2 times top / 2 is top - 1 and really does.
  struct Case {
    std::size_t open, bytes, budget;
    bool copy;
  } cases[] = {
      {1, 114'011, 4 * kMiB, true},    {36, 114'011, 4 * kMiB, true},  {37, 114'011, 4 * kMiB, false},
      {100, 114'011, 4 * kMiB, false}, {1, 8 * kMiB, 4 * kMiB, false}, {1, 114'011, 0, false},
      {1, 0, 4 * kMiB, false},         {top, 2, top, false},           {2, top / 2, top, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sendsCopy(c.open, c.bytes, c.budget), c.copy) << c.open << " x " << c.bytes << " in " << c.budget;
}

TEST_F(Http, MalformedRequestGets400AndTheConnectionCloses) {
  // In turn: no request line, an unknown version, a control byte in the target, a length that is
  // no number and a broken percent escape. The third has a foreign Host and still gets 400, so
  // parsing fails before the Host is judged. The explicit std::string gives the list one element
  // type, which the loop needs.
  for (std::string bad : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
                                                    std::string("GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n"),
                          "POST /api/config/save HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Length: nope\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"}) {
    int fd = connectTo(live.port);
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    std::string got = readUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << bad;
  }
}

TEST_F(Http, OversizedBodyGets413) {
  // 16,777,217 is one byte over 16 MiB. No body is sent, so the refusal has to come from the
  // announced length alone; a server that waited for the body first would not answer.
  auto r = sendRaw(live.port, "POST /api/config/save HTTP/1.1\r\nHost: " + host() +
                                  "\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("16 MiB"), std::string::npos);
  EXPECT_FALSE(fileExists(live.dir.file("config.yaml")));
}

TEST_F(Http, ClientThatLeavesMidReplyHarmsNothing) {
  std::string big(100, 'x');
  // This makes the reply larger than 100,000 bytes, so that clients which leave at once can catch
  // the server in the middle of sending.
  for (int i = 0; i < 1000; ++i) live.gui->appendLog(big);
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(live.port);
    const std::string req = "GET /api/logs HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    ::close(fd);  // with unread data: the kernel resets the connection
  }
  // A half-sent request, then gone.
  int fd = connectTo(live.port);
  // The header promises 100 bytes and only 4 arrive. The save must not run on that part, as the
  // missing file shows at the end.
  const std::string part = "POST /api/config/save HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100\r\n\r\n{\"co";
  ::send(fd, part.data(), part.size(), 0);
  ::close(fd);
  auto r = live.get("/api/logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 100000u);
  EXPECT_FALSE(fileExists(live.dir.file("config.yaml")));
}

}  // namespace

namespace {

// With a pulse (under a service manager's watchdog) the accept loop goes
// round while no connection comes, and still takes every connection; a
// connection seen by its wait is taken, never waited for.
TEST(HttpPulse, TheAcceptLoopTurnsWhileIdleAndServesAsBefore) {
  garrowin::http::ServerOptions options;
  // The wait for a connection ends after 5 ms at the latest, so turns() grows even when nobody
  // connects.
  options.pulse = std::chrono::milliseconds(5);
  LiveServer live(options);
  const std::uint64_t start = live.server->turns();
  // No client has connected yet, so these three turns can only come from the pulse.
  EXPECT_TRUE(waitFor([&] { return live.server->turns() >= start + 3; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(live.get("/api/status").status, 200);
  // A connection that is gone before the accept (reset at once) does not
  // stall the loop: the next ones are served.
  for (int i = 0; i < 20; ++i) {
    const int fd = connectTo(live.port);
    // Lingering switched on with a time of 0 makes close send a reset instead of the usual orderly
    // end. The connection may then be gone before the server accepts it.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  EXPECT_EQ(live.get("/api/status").status, 200);
  // The count is taken afresh after the resets, so a loop stuck on one of them cannot pass with
  // its earlier turns.
  const std::uint64_t later = live.server->turns();
  EXPECT_TRUE(waitFor([&] { return live.server->turns() > later; }));
}

}  // namespace
