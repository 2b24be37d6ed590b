// One probe of the protection server's own web interface: "GET /" on
// 127.0.0.1 at the server's port (HTTP/1.1, "Connection: close", a
// User-Agent naming the manager), answered when a complete status line of
// any code comes back before the deadline. Nothing of the reply beyond that
// line is read.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace garrowin {

// The request's text, for `port`.
std::string webProbeRequest(std::uint16_t port);

enum class StatusLine {
  Incomplete,  // what came so far may still become a status line
  Complete,    // "HTTP/d.d ddd" and the rest of the line, up to its line feed
  Invalid,     // not a status line, or one longer than 4 KiB
};
// Judges the first bytes of a reply.
StatusLine readStatusLine(std::string_view received);

// Sends the probe and waits for the status line until `deadline` on
// `clock`. The waits on the socket last at most 100 ms each; between them
// the clock is read again and `wanted` is asked, so an injected clock
// decides the deadline and a probe no longer wanted ends within 100 ms
// (false). True when the status line came. Blocks the calling thread.
bool askForStatusLine(std::uint16_t port, platform::Clock& clock, platform::Clock::TimePoint deadline,
                      const std::function<bool()>& wanted);

}  // namespace garrowin
