#include "http/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http/guard.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace garrowin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr int kSendBuffer = 512 * 1024;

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
  head.append("Content-Length: ").append(std::to_string(res.payload().size())).append("\r\n");
  if (!keepAlive && !http10) head.append("Connection: close\r\n");
  if (keepAlive && http10) head.append("Connection: keep-alive\r\n");
  head.append("\r\n");
  return head;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  RequestHandler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;  // "127.0.0.1:9090", for error texts
  int boundPort = 0;
  std::string portText;
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable allDone;
  std::set<std::shared_ptr<tcp::socket>> live;  // guarded by mu
  std::size_t threads = 0;                       // guarded by mu
  bool serving = false;                          // guarded by mu

  void session(std::shared_ptr<tcp::socket> socket);
  void respond(tcp::socket& socket, const Request& req, const Response& res, bool keepAlive,
               DateCache& date, beast::error_code& ec);
  void refuse(tcp::socket& socket, int status, std::string_view message, DateCache& date);
};

void Server::Impl::respond(tcp::socket& socket, const Request& req, const Response& res,
                           bool keepAlive, DateCache& date, beast::error_code& ec) {
  const std::string head = serializeHead(req, res, keepAlive, date);
  const bool withBody = req.method != "HEAD";
  const std::string_view body = res.payload();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            asio::buffer(body.data(), withBody ? body.size() : 0)};
  asio::write(socket, buffers, ec);
}

void Server::Impl::refuse(tcp::socket& socket, int status, std::string_view message, DateCache& date) {
  Request req;  // answered as HTTP/1.1, then the connection closes
  Response res;
  writeError(res, status, message);
  beast::error_code ec;
  respond(socket, req, res, false, date, ec);
}

void Server::Impl::session(std::shared_ptr<tcp::socket> socket) {
  beast::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  // Room for a whole log reply, so that it leaves in one send and the
  // thread does not sleep and wake for every acknowledgement.
  socket->set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  beast::flat_buffer buffer;
  DateCache date;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.bodyLimit);
    parser.header_limit(kHeaderLimit);
    bhttp::read_header(*socket, buffer, parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::shut_down) {
      break;
    }
    if (ec == bhttp::error::body_limit) {
      refuse(*socket, 413, "request body too large (the limit is 16 MiB)", date);
      break;
    }
    if (ec == bhttp::error::header_limit) {
      refuse(*socket, 431, "431 Request Header Fields Too Large", date);
      break;
    }
    if (ec) {
      if (buffer.size() > 0 || ec != bhttp::error::partial_message) refuse(*socket, 400, "400 Bad Request", date);
      break;
    }
    auto& head = parser.get();
    if (!parser.is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(*socket, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) break;
    }
    if (!parser.is_done()) {
      bhttp::read(*socket, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        refuse(*socket, 413, "request body too large (the limit is 16 MiB)", date);
        break;
      }
      if (ec) {
        if (ec != bhttp::error::partial_message && ec != asio::error::eof &&
            ec != asio::error::connection_reset)
          refuse(*socket, 400, "400 Bad Request", date);
        break;
      }
    }

    const bool keepAlive = parser.keep_alive();
    auto message = parser.release();
    Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    req.versionMajor = message.version() / 10;
    req.versionMinor = message.version() % 10;
    for (auto const& field : message) req.headers.emplace_back(field.name_string(), field.value());
    req.body = std::move(message.body());

    Response res;
    if (req.versionMinor == 1 && !req.hasHeader("Host")) {
      writeError(res, 400, "400 Bad Request: missing required Host header");
      respond(*socket, req, res, false, date, ec);
      break;
    }
    if (!fromOwnOrigin(req, portText)) {
      writeError(res, 403, "Forbidden");
    } else {
      handler(req, res);
    }
    // After a request we could not make sense of, the stream may be out of step.
    const bool keep = keepAlive && res.status != 400;
    respond(*socket, req, res, keep, date, ec);
    if (ec || !keep) break;
  }
}

Server::Server(ServerOptions options, RequestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->address = impl_->options.host + ":" + impl_->options.port;
}

Server::~Server() { close(); }

std::string Server::listen() {
  auto& im = *impl_;
  const std::string prefix = "listen tcp " + im.address + ": ";
  beast::error_code ec;
  auto ip = asio::ip::make_address(im.options.host, ec);
  if (ec) return prefix + ec.message();
  unsigned long port = 0;
  try {
    port = std::stoul(im.options.port);
  } catch (...) {
    return prefix + "invalid port";
  }
  if (port > 65535) return prefix + "invalid port";
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  im.acceptor.open(endpoint.protocol(), ec);
  if (ec) return prefix + "socket: " + ec.message();
  platform::setNoInherit(im.acceptor.native_handle());
  platform::prepareListener(im.acceptor.native_handle());
  im.acceptor.bind(endpoint, ec);
  if (ec) {
    im.acceptor.close();
    return prefix + "bind: " + ec.message();
  }
  im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    im.acceptor.close();
    return prefix + "listen: " + ec.message();
  }
  im.boundPort = im.acceptor.local_endpoint().port();
  im.portText = std::to_string(im.boundPort);
  return "";
}

int Server::port() const { return impl_->boundPort; }

std::string Server::serve() {
  auto& im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.mu);
    im.serving = true;
  }
  auto finish = [&](std::string result) {
    std::lock_guard<std::mutex> lock(im.mu);
    im.serving = false;
    im.allDone.notify_all();
    return result;
  };
  auto backoff = std::chrono::milliseconds(5);
  while (!im.closing) {
    auto socket = std::make_shared<tcp::socket>(im.ioc);
    beast::error_code ec;
    im.acceptor.accept(*socket, ec);
    if (im.closing) break;
    if (ec) {
      // Running out of descriptors or memory passes; wait and accept again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return finish("accept tcp " + im.address + ": " + ec.message());
    }
    backoff = std::chrono::milliseconds(5);
    platform::setNoInherit(socket->native_handle());
    {
      std::lock_guard<std::mutex> lock(im.mu);
      im.live.insert(socket);
      ++im.threads;
    }
    std::thread([&im, socket] {
      im.session(socket);
      // Closed under the lock that close() holds while it shuts sockets down,
      // so it never touches a descriptor that was closed (and maybe reused).
      std::lock_guard<std::mutex> lock(im.mu);
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
      socket->close(ec);
      im.live.erase(socket);
      if (--im.threads == 0) im.allDone.notify_all();
    }).detach();
  }
  return finish("");
}

void Server::close() {
  auto& im = *impl_;
  if (im.closing.exchange(true)) return;
  if (im.acceptor.is_open() && im.boundPort != 0) {
    // A blocking accept does not return when its socket is closed from
    // another thread; a connection of our own wakes it.
    beast::error_code ec;
    tcp::socket waker(im.ioc);
    waker.connect(tcp::endpoint(im.acceptor.local_endpoint().address(), im.boundPort), ec);
  }
  std::unique_lock<std::mutex> lock(im.mu);
  im.allDone.wait(lock, [&] { return !im.serving; });
  for (auto& s : im.live) {
    beast::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
  }
  im.allDone.wait(lock, [&] { return im.threads == 0; });
  lock.unlock();
  beast::error_code ec;
  im.acceptor.close(ec);
}

}  // namespace garrowin::http
