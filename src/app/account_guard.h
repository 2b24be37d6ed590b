// Which local accounts the manager serves. The API has no login, so the
// system's record of who owns the connecting socket is what keeps another
// account of the machine (a service, another person's session) from reading
// the configuration's secrets or switching the protection off.
//
// screen() runs on the server's accept loop, before any byte is read; it is
// safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/peer.h"

namespace garrowin {

// The message of the 403 an unserved connection gets.
inline constexpr std::string_view kOtherAccountRefusal = "this manager serves only the account that runs it";

class AccountGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<platform::PeerLookup(const platform::TcpEnds&)>;
  using Log = std::function<void(std::string_view)>;

  // `served`: account ids (platform::servedAccountIds()). `log` gets at most
  // one line a minute about refusals, so a flood cannot push the real lines
  // out of the log. `lookup` and `now` are the system's unless a test gives its own.
  AccountGuard(std::vector<std::string> served, Log log, Lookup lookup = platform::lookUpPeer,
               platform::Clock& clock = platform::systemClock());

  // "" to serve the connection; otherwise the refusal's message. A
  // connection whose owner cannot be found is refused (fail closed); one
  // that is already gone (a port probe, a cancelled request) is refused
  // without a log line, since nobody is there.
  std::string screen(const platform::TcpEnds& ends);

 private:
  void noteRefusal(const std::string& who);

  const std::vector<std::string> served_;
  const Log log_;
  const Lookup lookup_;
  platform::Clock& clock_;

  Mutex mu_;  // a leaf: held for a few instructions, not while logging
  std::optional<Clock::time_point> lastReport_ GW_GUARDED_BY(mu_);
  std::uint64_t unreported_ GW_GUARDED_BY(mu_) = 0;
};

}  // namespace garrowin
