#include "http/connection.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "http/target.h"
#include "platform/text.h"
#include "platform/clock.h"

namespace garrowin::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kFieldsTooLarge = "431 Request Header Fields Too Large";
constexpr std::string_view kBudgetSpent =
    "503 Service Unavailable: too many request bytes in progress, try again later";

using Parser = bhttp::request_parser<bhttp::string_body>;

struct DateCache {
  std::int64_t second = -1;
  std::string text;
  const std::string& now() {
    std::int64_t s = platform::nowSeconds();
    if (s != second) {
      text = platform::httpDate(s);
      second = s;
    }
    return text;
  }
};

// Status line and headers; the body goes in the same write.
std::string serializeHead(const Request& req, const Response& res, bool keepAlive, DateCache& date) {
  const bool http10 = req.versionMajor == 1 && req.versionMinor == 0;
  std::string head;  // a reply to any other version is written as HTTP/1.1
  head.reserve(256);
  head.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ")
      .append(std::to_string(res.status))
      .append(" ")
      .append(reasonPhrase(res.status))
      .append("\r\n");
  for (auto& [name, value] : res.headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("Date: ").append(date.now()).append("\r\n");
  if (res.stream) {
    keepAlive = false;  // the close ends the body
  } else {
    head.append("Content-Length: ").append(std::to_string(res.payload().size())).append("\r\n");
  }
  if (!keepAlive && !http10) head.append("Connection: close\r\n");
  if (keepAlive && http10) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

std::string bodyTooLarge(std::size_t limit) {
  const std::string amount = limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                               : std::to_string(limit) + " bytes";
  return "request body too large (the limit is " + amount + ")";
}

struct Refusal {
  int status = 0;
  std::string message;
};

bool expects100Continue(beast::string_view expect) {
  return platform::equalsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue");
}

// Everything but the body, which is read after the head check.
Request headOf(const bhttp::request<bhttp::string_body>& message, std::string_view port) {
  Request req;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  if (const auto target = splitTarget(req.target)) {
    req.targetSplit = true;
    req.absoluteForm = target->absolute;
    req.scheme = std::string(target->scheme);
    req.authority = std::string(target->authority);
    req.rawPath = std::string(target->path);
    req.query = std::string(target->query);
  }
  req.serverPort = std::string(port);
  req.versionMajor = message.version() / 10;
  req.versionMinor = message.version() % 10;
  for (const auto& field : message) req.headers.emplace_back(field.name_string(), field.value());
  return req;
}

// A streamed body's bytes, each write held to the write deadline.
class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(Transport& transport, std::chrono::milliseconds stall) : t_(transport), stall_(stall) {}
  bool write(std::string_view bytes) override { return t_.write({bytes}, stall_); }

 private:
  Transport& t_;
  std::chrono::milliseconds stall_;
};

class Session {
 public:
  Session(Transport& transport, const ConnectionContext& context)
      : t_(transport), c_(context), to_(context.limits.timeouts), share_(context.budget) {}
  void run();

 private:
  enum class Fed { Enough, NeedMore, OverBudget, Refused };
  enum class Next { KeepGoing, Linger, Close };

  // Error: the bytes that came would take the request past the byte
  // budget. The transport's own failures end the connection as its end does.
  platform::IoOutcome receive(Clock::time_point deadline);
  bool afford(std::size_t incoming);
  Fed feed(Parser& parser, bool headOnly);
  Fed refused(int status, std::string_view message);
  Fed checkHead(const Parser& parser);
  Next serveOne(Clock::time_point headDeadline);
  Next refuse(int status, std::string_view message);
  bool respond(const Request& req, const Response& res, bool keepAlive);
  void linger();

  Transport& t_;
  const ConnectionContext& c_;
  const Timeouts& to_;
  beast::flat_buffer buffer_;  // received, not yet parsed
  BudgetShare share_;
  std::size_t headBytes_ = 0;  // the head of the request in progress, copied into its Request
  std::size_t bodyBytes_ = 0;  // the most its body may hold
  Refusal refusal_;            // what a Fed::Refused refuses with
  DateCache date_;
  bool replying_ = false;  // bytes of the current request's reply have gone out
};

void Session::run() {
  const Clock::time_point opened = Clock::now();
  bool first = true;
  for (;;) {
    platform::IoOutcome got = platform::IoOutcome::Data;
    if (buffer_.size() == 0) {
      got = receive(first ? opened + to_.head : Clock::now() + to_.idle);
      if (got == platform::IoOutcome::Ended || got == platform::IoOutcome::TimedOut) return;
    }
    if (!c_.events.requestBegins()) return;
    const Clock::time_point headDeadline = (first ? opened : Clock::now()) + to_.head;
    first = false;
    replying_ = false;
    Next next;
    try {
      next = got == platform::IoOutcome::Error ? refuse(503, kBudgetSpent) : serveOne(headDeadline);
    } catch (...) {
      next = replying_ ? Next::Close : refuse(500, "500 Internal Server Error");
    }
    headBytes_ = bodyBytes_ = 0;
    buffer_.shrink_to_fit();
    share_.resize(buffer_.capacity());
    c_.events.requestEnds();
    if (next == Next::Close) return;
    if (next == Next::Linger) {
      linger();
      return;
    }
  }
}

platform::IoOutcome Session::receive(Clock::time_point deadline) {
  std::array<char, kReadChunk> chunk;
  const platform::IoResult r = t_.read(chunk.data(), chunk.size(), deadline);
  switch (r.outcome) {
    case platform::IoOutcome::TimedOut: return platform::IoOutcome::TimedOut;
    case platform::IoOutcome::Ended:
    case platform::IoOutcome::Held:  // pipes only
    case platform::IoOutcome::Error: return platform::IoOutcome::Ended;
    case platform::IoOutcome::Data: break;
  }
  if (!afford(r.bytes)) return platform::IoOutcome::Error;
  auto room = buffer_.prepare(r.bytes);
  std::memcpy(room.data(), chunk.data(), r.bytes);
  buffer_.commit(r.bytes);
  return platform::IoOutcome::Data;
}

// Takes from the budget, before the memory is used, what the request will
// hold with `incoming` more bytes buffered: the receive buffer (which at
// least doubles when it grows), the head copied into the Request, and the
// body.
bool Session::afford(std::size_t incoming) {
  const std::size_t cap = buffer_.capacity(), len = buffer_.size();
  const std::size_t bufferBytes = cap - len >= incoming ? cap : std::max(2 * len, len + incoming);
  return share_.resize(bufferBytes + headBytes_ + bodyBytes_);
}

Session::Fed Session::refused(int status, std::string_view message) {
  refusal_ = Refusal{status, std::string(message)};
  return Fed::Refused;
}

// What the head alone tells against the request, before any body is read:
// Enough when nothing, else Refused.
Session::Fed Session::checkHead(const Parser& parser) {
  const auto& head = parser.get();
  std::size_t hosts = 0;
  bool coded = false;
  std::string codings;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::host) {
      ++hosts;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      if (coded) codings += ", ";
      codings.append(field.value().data(), field.value().size());
      coded = true;
    }
  }
  if (coded) {
    // HTTP/1.0 has no chunks: where such a body ends is not known.
    if (head.version() < 11) return refused(400, "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request");
    // Any other coding would have to be undone before the handler could
    // use the body; none is, so the body is not taken at all.
    if (!platform::equalsIgnoreCase(codings, "chunked"))
      return refused(501, "501 Not Implemented: the only Transfer-Encoding taken is chunked");
  }
  if (hosts > 1) return refused(400, "400 Bad Request: more than one Host header");
  if (head.version() == 11 && hosts == 0) return refused(400, "400 Bad Request: missing required Host header");
  return Fed::Enough;
}

Session::Fed Session::feed(Parser& parser, bool headOnly) {
  for (;;) {
    if (headOnly ? parser.is_header_done() : parser.is_done()) return Fed::Enough;
    if (buffer_.size() == 0) return Fed::NeedMore;
    const bool hadHead = parser.is_header_done();
    if (hadHead && parser.chunked()) {
      // The body string grows by at most what is buffered, and at least
      // doubles when it reallocates.
      const auto& body = parser.get().body();
      const std::size_t need = body.size() + buffer_.size();
      bodyBytes_ = need <= body.capacity() ? body.capacity() : std::max(need, 2 * body.capacity());
      if (!afford(0)) return Fed::OverBudget;
    }
    beast::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A field the parser cannot store (65,534 bytes or more), in the head
      // or in a chunked body's trailer.
      return refused(431, kFieldsTooLarge);
    }
    buffer_.consume(used);
    if (!hadHead && parser.is_header_done()) {
      headBytes_ = used;
      if (!afford(0)) return Fed::OverBudget;
    }
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      // The parser bounds the head itself, not a trailer or a chunk line.
      if (buffer_.size() >= c_.limits.headerLimit) return refused(431, kFieldsTooLarge);
      return Fed::NeedMore;
    }
    if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow)
      return refused(413, bodyTooLarge(c_.limits.bodyLimit));
    if (ec == bhttp::error::header_limit) return refused(431, kFieldsTooLarge);
    if (ec) return refused(400, "400 Bad Request");
  }
}

Session::Next Session::serveOne(Clock::time_point headDeadline) {
  Parser parser;
  parser.body_limit(c_.limits.bodyLimit);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(c_.limits.headerLimit, std::numeric_limits<std::uint32_t>::max())));

  // The head, complete by its deadline however it trickles in.
  for (;;) {
    const Fed fed = feed(parser, true);
    if (fed == Fed::Enough) break;
    if (fed == Fed::Refused) return refuse(refusal_.status, refusal_.message);
    if (fed == Fed::OverBudget) return refuse(503, kBudgetSpent);
    const platform::IoOutcome got = receive(headDeadline);
    if (got == platform::IoOutcome::Error) return refuse(503, kBudgetSpent);
    if (got == platform::IoOutcome::TimedOut) return Next::Close;
    if (got == platform::IoOutcome::Ended) return refuse(400, "400 Bad Request");  // the head was cut short
  }
  if (checkHead(parser) == Fed::Refused) return refuse(refusal_.status, refusal_.message);
  Request req = headOf(parser.get(), c_.port);
  if (c_.peer) req.peer = *c_.peer;
  if (c_.headCheck) {
    const Status admitted = c_.headCheck(req);
    if (!admitted.ok()) return refuse(403, admitted.message());
  }
  if (const auto length = parser.content_length()) {
    bodyBytes_ = static_cast<std::size_t>(*length);  // the parser reserves it at once
    if (!afford(0)) return refuse(503, kBudgetSpent);
  }
  if (!parser.is_done() && expects100Continue(parser.get()[bhttp::field::expect])) {
    if (!t_.write({kContinue}, to_.write)) return Next::Close;
  }

  // The body, each read bringing a byte within the body timeout.
  for (;;) {
    const Fed fed = feed(parser, false);
    if (fed == Fed::Enough) break;
    if (fed == Fed::Refused) return refuse(refusal_.status, refusal_.message);
    if (fed == Fed::OverBudget) return refuse(503, kBudgetSpent);
    const platform::IoOutcome got = receive(Clock::now() + to_.body);
    if (got == platform::IoOutcome::Error) return refuse(503, kBudgetSpent);
    if (got != platform::IoOutcome::Data) return Next::Close;
  }

  const bool keepAlive = parser.keep_alive();
  req.body = std::move(parser.get().body());
  Response res;
  bool threw = false;
  try {
    c_.handler(req, res);
  } catch (...) {
    res = Response{};
    writeError(res, 500, "500 Internal Server Error");
    threw = true;
  }
  // After a request we could not make sense of, the stream may be out of step.
  const bool keep = keepAlive && res.status != 400 && !threw && !res.stream;
  if (!respond(req, res, keep)) return Next::Close;
  return keep ? Next::KeepGoing : Next::Linger;
}

// An error reply that ends the connection (answered as HTTP/1.1).
Session::Next Session::refuse(int status, std::string_view message) {
  if (replying_) return Next::Close;
  Request req;
  Response res;
  writeError(res, status, message);
  return respond(req, res, false) ? Next::Linger : Next::Close;
}

bool Session::respond(const Request& req, const Response& res, bool keepAlive) {
  replying_ = true;
  const std::string head = serializeHead(req, res, keepAlive, date_);
  const bool headOnly = req.method == "HEAD";
  if (res.stream) {
    if (!t_.write({head}, to_.write)) return false;
    if (headOnly) return true;
    StreamWriter writer(t_, to_.write);
    res.stream(writer);
    return false;  // a streamed body ends with the connection
  }
  const std::string_view body = headOnly ? std::string_view() : res.payload();
  if (!headOnly && res.sharedBody && res.sharedFile && res.sharedFile->size() == body.size())
    return t_.writeFromFile(head, body, *res.sharedFile, to_.write);
  return t_.write({head, body}, to_.write);
}

void Session::linger() {
  t_.endOutput();
  const Clock::time_point until = Clock::now() + to_.linger;
  std::array<char, kReadChunk> chunk;
  while (t_.read(chunk.data(), chunk.size(), until).outcome == platform::IoOutcome::Data) {
  }
}

}  // namespace

void serveConnection(Transport& transport, const ConnectionContext& context) noexcept {
  try {
    Session(transport, context).run();
  } catch (...) {
    // Nothing is left to answer with (memory, most likely): this connection
    // ends, the server goes on.
  }
}

std::string refusalBytes(int status, std::string_view message) {
  Request req;
  Response res;
  writeError(res, status, message);
  DateCache date;
  return serializeHead(req, res, false, date).append(res.payload());
}

}  // namespace garrowin::http
