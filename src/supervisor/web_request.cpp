#include "supervisor/web_request.h"

#include <algorithm>
#include <chrono>

#include "platform/socket.h"

namespace garrowin {
namespace {

constexpr std::size_t kMaxStatusLine = 4096;
constexpr std::chrono::milliseconds kSlice{100};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Closes the probe's socket however the probe ends.
struct SocketHold {
  platform::NativeSocket socket = -1;
  ~SocketHold() {
    if (socket != -1) platform::closeSocket(socket);
  }
};

}  // namespace

std::string webProbeRequest(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: Garrowin-Manager/" GARROWIN_VERSION "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

StatusLine readStatusLine(std::string_view received) {
  // "HTTP/" DIGIT "." DIGIT SP 3DIGIT, then a space before the reason or
  // the line's end at once (some servers leave the reason out).
  static constexpr std::string_view kShape = "HTTP/0.0 000";
  const std::size_t checked = std::min(received.size(), kShape.size());
  for (std::size_t i = 0; i < checked; ++i) {
    const char want = kShape[i];
    if (want == '0' ? !isDigit(received[i]) : received[i] != want) return StatusLine::Invalid;
  }
  if (received.size() <= kShape.size()) return StatusLine::Incomplete;
  const char after = received[kShape.size()];
  if (after != ' ' && after != '\r' && after != '\n') return StatusLine::Invalid;
  const std::size_t end = received.find('\n', kShape.size());
  if (end == std::string_view::npos) {
    return received.size() >= kMaxStatusLine ? StatusLine::Invalid : StatusLine::Incomplete;
  }
  return end < kMaxStatusLine ? StatusLine::Complete : StatusLine::Invalid;
}

bool askForStatusLine(std::uint16_t port, platform::Clock& clock, platform::Clock::TimePoint deadline,
                      const std::function<bool()>& wanted) {
  SocketHold hold;
  if (!platform::startLoopbackConnect(port, hold.socket).ok()) return false;
  const std::string request = webProbeRequest(port);
  std::size_t sent = 0;
  bool connected = false;
  std::string received;
  char buffer[1024];
  for (;;) {
    if (!wanted()) return false;
    // One wait of the socket, no longer than a slice nor than what the
    // clock leaves; once the clock has passed the deadline, one more look
    // at what is there already.
    const auto left = std::clamp<platform::Clock::TimePoint::duration>(deadline - clock.now(), {}, kSlice);
    const bool last = left <= platform::Clock::TimePoint::duration::zero();
    const platform::Deadline until = std::chrono::steady_clock::now() + left;
    platform::IoResult r;
    if (!connected) {
      r.outcome = platform::finishConnect(hold.socket, until);
      connected = r.outcome == platform::IoOutcome::Data;
    } else if (sent < request.size()) {
      const platform::ConstBytes piece{request.data() + sent, request.size() - sent};
      r = platform::sendSome(hold.socket, &piece, 1, until);
      sent += r.bytes;
    } else {
      r = platform::receiveSome(hold.socket, buffer, sizeof buffer, until);
      if (r.outcome == platform::IoOutcome::Data) {
        received.append(buffer, r.bytes);
        const StatusLine line = readStatusLine(received);
        if (line != StatusLine::Incomplete) return line == StatusLine::Complete;
      }
    }
    if (r.outcome == platform::IoOutcome::Ended) return false;
    if (r.outcome == platform::IoOutcome::TimedOut && last) return false;
  }
}

}  // namespace garrowin
