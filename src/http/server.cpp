#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <optional>
#include <thread>

#include "platform/limits.h"
#include "platform/listener.h"
#include "platform/mutex.h"
#include "platform/socket.h"

namespace garrowin::http {

namespace {

constexpr int kSendBuffer = 512 * 1024;

// A connection's socket, used by the connection's own thread.
class SocketTransport : public Transport {
 public:
  // `liveCount` counts the server's open connections; see sendsCopy.
  SocketTransport(platform::NativeSocket fd, const std::atomic<std::size_t>& liveCount, std::size_t copyBudget)
      : fd_(fd), liveCount_(liveCount), copyBudget_(copyBudget) {}

  platform::IoResult read(char* data, std::size_t size, Clock::time_point deadline) override {
    return platform::receiveSome(fd_, data, size, deadline, &receiveTimeout_);
  }

  bool write(std::initializer_list<std::string_view> parts, std::chrono::milliseconds stall) override {
    std::array<platform::ConstBytes, 4> pieces{};
    std::size_t count = 0;
    for (std::string_view part : parts)
      if (!part.empty() && count < pieces.size()) pieces[count++] = {part.data(), part.size()};
    std::size_t next = 0;
    while (next < count) {
      const platform::IoResult r =
          platform::sendSome(fd_, pieces.data() + next, count - next, Clock::now() + stall);
      if (r.outcome != platform::IoOutcome::Data) return false;
      for (std::size_t sent = r.bytes; sent > 0 && next < count;) {
        const std::size_t n = std::min(sent, pieces[next].size);
        pieces[next].data += n;
        pieces[next].size -= n;
        sent -= n;
        if (pieces[next].size == 0) ++next;
      }
    }
    return true;
  }

  // As a copy while the open connections' copies fit the budget. From the
  // file, the head leaves at once, on its own: held back (MSG_MORE) for the
  // file's first bytes it measured slower for the benchmark's client.
  bool writeFromFile(std::string_view head, std::string_view body, const platform::MemoryFile& file,
                     std::chrono::milliseconds stall) override {
    if (sendsCopy(liveCount_.load(std::memory_order_relaxed), body.size(), copyBudget_))
      return write({head, body}, stall);
    if (!write({head}, stall)) return false;
    for (std::size_t sent = 0; sent < file.size();) {
      const platform::IoResult r = platform::sendSomeOfFile(fd_, file, sent, Clock::now() + stall, &sendTimeout_);
      if (r.outcome != platform::IoOutcome::Data) return false;
      sent += r.bytes;
    }
    return true;
  }

  void endOutput() override { platform::shutdownOutput(fd_); }

 private:
  const platform::NativeSocket fd_;
  const std::atomic<std::size_t>& liveCount_;
  const std::size_t copyBudget_;
  platform::KeptTimeout receiveTimeout_;  // SO_RCVTIMEO
  platform::KeptTimeout sendTimeout_;     // SO_SNDTIMEO, for files
};

// Answers a connection that will not be served, then closes it, without
// waiting: a fresh socket takes a reply this small at once.
void turnAway(platform::NativeSocket fd, int status, std::string_view message) noexcept {
  try {
    const std::string reply = refusalBytes(status, message);
    const platform::ConstBytes piece{reply.data(), reply.size()};
    platform::sendSome(fd, &piece, 1, Clock::now());
    platform::shutdownOutput(fd);
    // Drop what has already arrived (a little at most): a close with unread
    // bytes resets the connection, and the reset can destroy the reply.
    std::array<char, 4096> sink;
    for (int i = 0; i < 16; ++i) {
      if (platform::receiveSome(fd, sink.data(), sink.size(), Clock::now()).outcome != platform::IoOutcome::Data)
        break;
    }
  } catch (...) {
  }
  platform::closeSocket(fd);
}

}  // namespace

bool sendsCopy(std::size_t openConnections, std::size_t bytes, std::size_t budget) {
  return bytes != 0 && openConnections <= budget / bytes;
}

std::size_t connectionCap(std::size_t openFiles) {
  constexpr std::size_t kReserved = 64, kMost = 512;
  if (openFiles == 0) openFiles = 1024;  // unknown: the usual default
  if (openFiles <= kReserved + 2) return 1;
  return std::min(kMost, (openFiles - kReserved) / 2);
}

struct Server::Impl {
  // One live connection. Its socket is closed only by its own thread, under
  // `mu`, so the accept loop and close() may shut it down under `mu`
  // without ever touching a descriptor that was closed and reused.
  struct Slot {
    platform::NativeSocket fd;    // set before the thread starts, then constant
    bool busy = false;            // a request is in progress; guarded by mu
    bool evicted = false;         // taken back for a new connection; guarded by mu
    std::uint64_t idleSince = 0;  // when it became idle, in `idleClock` ticks; guarded by mu
    // The screen's terms: set before the thread starts, then its thread's own.
    HeadCheck headCheck;
    std::shared_ptr<void> hold;
    platform::PeerAccount peer;
  };
  using SlotRef = std::list<Slot>::iterator;

  // Tells the slot what its connection is doing.
  class Events : public ConnectionEvents {
   public:
    Events(Impl& im, Slot& slot) : im_(im), slot_(slot) {}
    bool requestBegins() override {
      MutexLock lock(im_.mu);
      if (slot_.evicted) return false;
      slot_.busy = true;
      return true;
    }
    void requestEnds() override {
      MutexLock lock(im_.mu);
      slot_.busy = false;
      slot_.idleSince = ++im_.idleClock;
    }

   private:
    Impl& im_;
    Slot& slot_;
  };

  Impl(ServerOptions o, RequestHandler h)
      : options(std::move(o)), handler(std::move(h)), budget(options.requestBytesLimit) {}

  ServerOptions options;
  RequestHandler handler;
  ByteBudget budget;
  // Let go once close() has ended the accepts, which frees the port.
  std::unique_ptr<platform::Listener> listener = std::make_unique<platform::Listener>();
  std::string address;  // "127.0.0.1:9090", for error texts
  int boundPort = 0;
  std::string portText;
  std::size_t cap = 1;  // set by listen()
  std::atomic<bool> closing{false};
  std::atomic<std::uint64_t> turns{0};

  // A leaf: held for a few instructions, never while waiting on a socket.
  mutable Mutex mu;
  std::condition_variable changed;  // with mu: a connection ended, serving stopped, or closing began
  std::list<Slot> live GW_GUARDED_BY(mu);
  // live.size(), for connections to read without mu; written under mu.
  std::atomic<std::size_t> liveCount{0};
  std::uint64_t idleClock GW_GUARDED_BY(mu) = 0;
  bool serving GW_GUARDED_BY(mu) = false;
  // A thread accepts: serve()'s, or the one it handed the accepting to.
  bool accepting GW_GUARDED_BY(mu) = false;
  // With mu: accepting ended. Apart from `changed`, so that the end of
  // every connection does not wake serve()'s thread.
  std::condition_variable acceptingEnded;
  Status acceptEnd GW_GUARDED_BY(mu);  // why accepting ended

  void acceptLoop() noexcept;
  bool handOnAccepting();
  void endAccepting(Status why);
  std::optional<SlotRef> admit(platform::NativeSocket fd, Admission terms);
  void letGo(SlotRef slot);
  void runConnection(SlotRef slot) noexcept;
};

// Gives the accepted socket a slot, making room at the cap first, or turns
// it away (empty). Every path either gives `fd` a slot or closes it.
std::optional<Server::Impl::SlotRef> Server::Impl::admit(platform::NativeSocket fd, Admission terms) {
  SlotRef slot;
  bool full = false;
  {
    MutexLock lock(mu);
    if (live.size() >= cap) {
      auto victim = live.end();
      bool leaving = false;
      for (auto it = live.begin(); it != live.end(); ++it) {
        leaving = leaving || it->evicted;
        if (!it->busy && !it->evicted && (victim == live.end() || it->idleSince < victim->idleSince))
          victim = it;
      }
      if (victim != live.end()) {
        // The one that has waited longest without a request in progress.
        // It is waiting for bytes, so its thread wakes and ends at once.
        victim->evicted = true;
        platform::shutdownBoth(victim->fd);
      } else if (!leaving) {
        full = true;
      }
      while (!full && live.size() >= cap && !closing) lock.wait(changed);
    }
    if (!full && !closing) {
      try {
        slot = live.insert(live.end(),
                           Slot{fd, false, false, ++idleClock, std::move(terms.headCheck), std::move(terms.hold),
                                std::move(terms.peer)});
        liveCount.store(live.size(), std::memory_order_relaxed);
      } catch (...) {
        full = true;
      }
    }
  }
  if (closing && !full) {
    platform::closeSocket(fd);
    return std::nullopt;
  }
  if (full) {
    turnAway(fd, 503, "503 Service Unavailable: too many connections");
    return std::nullopt;
  }
  return slot;
}

// Gives back a slot whose connection gets no thread.
void Server::Impl::letGo(SlotRef slot) {
  const std::shared_ptr<void> hold = std::move(slot->hold);  // let go outside mu
  MutexLock lock(mu);
  live.erase(slot);
  liveCount.store(live.size(), std::memory_order_relaxed);
  changed.notify_all();
}

// Another thread takes up the accepting; false when there is none to be had.
bool Server::Impl::handOnAccepting() {
  try {
    return options.startThread([this] { acceptLoop(); }).ok();
  } catch (...) {
    return false;
  }
}

void Server::Impl::endAccepting(Status why) {
  MutexLock lock(mu);
  accepting = false;
  acceptEnd = std::move(why);
  acceptingEnded.notify_all();
}

// Accepts, screens and admits until close() or a failure. A thread that
// admits a connection hands the accepting on to another thread and serves
// the connection itself, so that no thread has to be woken between the
// accept and the connection's first read; a connection for which no thread
// can take over the accepting is turned away, and this thread accepts on.
void Server::Impl::acceptLoop() noexcept {
  auto backoff = std::chrono::milliseconds(5);
  const bool pulsing = options.pulse.count() > 0;
  while (!closing) {
    turns.fetch_add(1, std::memory_order_relaxed);
    platform::Acceptance accepted =
        listener->accept(pulsing ? std::chrono::steady_clock::now() + options.pulse : platform::Deadline::max());
    if (closing || accepted.outcome == platform::IoOutcome::Ended) break;
    if (accepted.outcome == platform::IoOutcome::TimedOut) continue;
    if (accepted.outcome == platform::IoOutcome::Error) {
      // Running out of descriptors or memory passes; wait and accept again.
      if (accepted.error.code() == Status::Code::Unavailable) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return endAccepting(
          Status::failed("accept tcp " + address + ": " + accepted.error.message(), accepted.error.systemError()));
    }
    backoff = std::chrono::milliseconds(5);
    const platform::NativeSocket fd = accepted.socket;
    // Room for a whole log reply, so that it leaves in one send and the
    // thread does not sleep and wake for every acknowledgement.
    platform::prepareConnection(fd, kSendBuffer);
    Admission terms;
    if (options.screen) {
      try {
        terms = options.screen(accepted.ends);
      } catch (...) {
        terms = Admission::refuse("403 Forbidden");  // a screen that fails serves no one
      }
    }
    if (!terms.refusal.ok()) {
      turnAway(fd, 403, terms.refusal.message());
      continue;
    }
    const std::optional<SlotRef> slot = admit(fd, std::move(terms));
    if (!slot) continue;
    if (!handOnAccepting()) {
      // No thread (the system's limit on threads or processes): this
      // connection goes, the server does not.
      letGo(*slot);
      turnAway(fd, 503, "503 Service Unavailable: no thread for the connection");
      continue;
    }
    runConnection(*slot);
    return;
  }
  endAccepting({});
}

void Server::Impl::runConnection(SlotRef slot) noexcept {
  try {
    SocketTransport transport(slot->fd, liveCount, options.copyBudget);
    Events events(*this, *slot);
    serveConnection(transport,
                    ConnectionContext{options.limits, portText, handler, &budget, events, slot->headCheck, &slot->peer});
  } catch (...) {
    // serveConnection throws nothing; the transport and events cannot either.
  }
  // Let go outside mu: what the screen holds may take its own lock.
  slot->headCheck = nullptr;
  slot->hold.reset();
  MutexLock lock(mu);
  platform::closeSocket(slot->fd);
  live.erase(slot);
  liveCount.store(live.size(), std::memory_order_relaxed);
  changed.notify_all();
}

Server::Server(ServerOptions options, RequestHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  impl_->address = impl_->options.host + ":" + impl_->options.port;
}

Server::~Server() { close(); }

Status Server::listen() {
  auto& im = *impl_;
  const std::string prefix = "listen tcp " + im.address + ": ";
  unsigned long port = 0;
  try {
    port = std::stoul(im.options.port);
  } catch (...) {
    return Status::failed(prefix + "invalid port");
  }
  if (port > 65535) return Status::failed(prefix + "invalid port");
  const Status opened = im.options.inheritedListener >= 0 ? im.listener->adopt(im.options.inheritedListener)
                                                         : im.listener->open(im.options.host, static_cast<std::uint16_t>(port));
  if (!opened.ok()) return Status::error(opened.code(), prefix + opened.message(), opened.systemError());
  im.boundPort = im.listener->port();
  im.portText = std::to_string(im.boundPort);
  im.cap = im.options.maxConnections != 0 ? im.options.maxConnections
                                          : connectionCap(platform::openFileLimit());
  return {};
}

int Server::port() const { return impl_->boundPort; }

platform::NativeSocket Server::listeningSocket() const {
  return impl_->listener ? impl_->listener->socket() : -1;
}

std::size_t Server::connectionCount() const {
  MutexLock lock(impl_->mu);
  return impl_->live.size();
}

std::uint64_t Server::turns() const { return impl_->turns.load(std::memory_order_relaxed); }

Status Server::serve() {
  auto& im = *impl_;
  {
    MutexLock lock(im.mu);
    im.serving = true;
    im.accepting = true;
  }
  im.acceptLoop();
  MutexLock lock(im.mu);
  while (im.accepting) lock.wait(im.acceptingEnded);
  im.serving = false;
  im.changed.notify_all();
  return im.acceptEnd;
}

void Server::close() {
  auto& im = *impl_;
  if (im.closing.exchange(true)) return;
  {
    // Wakes an accept loop that waits for room at the cap.
    MutexLock lock(im.mu);
    im.changed.notify_all();
  }
  im.listener->close();  // wakes the accept
  {
    // serve()'s own thread may be serving a connection: it returns once
    // that has ended as well.
    MutexLock lock(im.mu);
    while (im.serving || !im.live.empty()) {
      for (auto& s : im.live) platform::shutdownBoth(s.fd);
      lock.wait(im.changed);
    }
  }
  im.listener.reset();
}

}  // namespace garrowin::http
