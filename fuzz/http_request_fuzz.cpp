// One connection fed arbitrary bytes: through the parser, the head checks,
// the request conversion and the router to a handler. It must not crash,
// its replies must be well formed and in order, and every byte it took from
// the budget must be back when it ends.
//
// The first input byte sets how many bytes each read brings (0: all at
// once), so that heads and bodies arrive split at every point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "http/connection.h"
#include "http/router.h"

namespace {

using namespace garrowin::http;

// The input as the peer's bytes; the replies collected. Deadlines play no
// part: the input is all there is.
class MemoryTransport : public Transport {
 public:
  MemoryTransport(std::string_view in, std::size_t step) : in_(in), step_(step) {}

  garrowin::platform::IoResult read(char* data, std::size_t size, Clock::time_point) override {
    if (in_.empty()) return {garrowin::platform::IoOutcome::Ended};
    const std::size_t got = std::min({size, step_, in_.size()});
    std::memcpy(data, in_.data(), got);
    in_.remove_prefix(got);
    return {garrowin::platform::IoOutcome::Data, got};
  }
  bool write(std::initializer_list<std::string_view> parts, std::chrono::milliseconds) override {
    FUZZ_CHECK(!ended_, out);  // nothing after the end of output
    for (std::string_view p : parts) out.append(p);
    return true;
  }
  void endOutput() override { ended_ = true; }

  std::string out;

 private:
  std::string_view in_;
  std::size_t step_;
  bool ended_ = false;
};

class Events : public ConnectionEvents {
 public:
  bool requestBegins() override {
    FUZZ_CHECK(!inRequest, std::string_view());
    inRequest = true;
    ++begun;
    return true;
  }
  void requestEnds() override {
    FUZZ_CHECK(inRequest, std::string_view());
    inRequest = false;
  }
  bool inRequest = false;
  std::size_t begun = 0;
};

Router makeRouter() {
  Router router;
  router.handle("/echo", [](const Request& req, Response& res) {
    res.set("Content-Type", "text/plain");
    res.body = "echo " + req.method + " " + req.path + " " + std::to_string(req.body.size());
  });
  router.handle("/throw", [](const Request&, Response&) { throw std::runtime_error("handler failed"); });
  router.handle("/", [](const Request&, Response& res) { res.body = "page"; });
  return router;
}

std::size_t parseNumber(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    FUZZ_CHECK(c >= '0' && c <= '9', s);
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The replies, one after the other: a known status, one Content-Length and
// all of the body (none for HEAD: no body here starts like a status line),
// nothing after a reply that closes the connection, no more final replies
// than requests begun.
void checkReplies(std::string_view out, std::size_t begun) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  constexpr std::string_view kLength = "\r\nContent-Length: ";
  std::string_view rest = out;
  std::size_t replies = 0;
  bool closed = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!closed, out);
    if (rest.substr(0, kContinue.size()) == kContinue) {
      rest.remove_prefix(kContinue.size());
      continue;
    }
    const bool http10 = rest.substr(0, 9) == "HTTP/1.0 ";
    FUZZ_CHECK(http10 || rest.substr(0, 9) == "HTTP/1.1 ", rest);
    const auto end = rest.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, rest);
    const std::string_view head = rest.substr(0, end + 2);
    FUZZ_CHECK(std::string_view(reasonPhrase(static_cast<int>(parseNumber(head.substr(9, 3))))) != "Unknown", head);
    const auto at = head.find(kLength);
    FUZZ_CHECK(at != std::string_view::npos && head.find(kLength, at + 1) == std::string_view::npos, head);
    const auto lengthEnd = head.find("\r\n", at + kLength.size());
    const std::size_t length = parseNumber(head.substr(at + kLength.size(), lengthEnd - at - kLength.size()));
    rest.remove_prefix(end + 4);
    if (!rest.empty() && rest.substr(0, 7) != "HTTP/1.") {
      FUZZ_CHECK(rest.size() >= length, out);
      rest.remove_prefix(length);
    }
    closed = head.find("\r\nConnection: close\r\n") != std::string_view::npos ||
             (http10 && head.find("\r\nConnection: keep-alive\r\n") == std::string_view::npos);
    ++replies;
  }
  FUZZ_CHECK(replies <= begun, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const Router router = makeRouter();
  static const RequestHandler handler = [](Request& req, Response& res) { router.dispatch(req, res); };
  // Small limits, so that every refusal is within reach of a short input.
  ConnectionLimits limits;
  limits.bodyLimit = 4096;
  limits.headerLimit = 8192;
  ByteBudget budget(48 * 1024);
  Events events;
  const std::size_t step = data[0] == 0 ? size : data[0];
  MemoryTransport transport(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  // A head check as a screened connection has one: some requests end the
  // connection before their body.
  static const HeadCheck headCheck = [](const Request& head) {
    return head.rawPath.starts_with("/refused") ? garrowin::Status::failed("refused") : garrowin::Status();
  };
  serveConnection(transport, ConnectionContext{limits, "9090", handler, &budget, events, headCheck});

  FUZZ_CHECK(!events.inRequest, transport.out);
  FUZZ_CHECK(budget.inUse() == 0, transport.out);
  checkReplies(transport.out, events.begun);
  return 0;
}
