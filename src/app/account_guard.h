// Which local accounts the manager serves. The API has no login, so the
// system's record of who owns the connecting socket is what keeps another
// account of the machine (a service, another person's session) from reading
// the configuration's secrets or switching the protection off.
//
// One path is open to every account: GET (or HEAD) /metrics, which holds no
// secret and changes nothing, for a monitoring agent that runs as its own
// account. Such a connection is served with a head check that refuses every
// other request before its body is read; only a few are served at once, so
// other accounts cannot fill the connection slots.
//
// screen() runs on the server's accept loop, before any byte is read; it and
// the head checks it hands out are safe from any thread. The guard must
// outlive the connections it admitted.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "http/message.h"
#include "http/server.h"
#include "platform/groups.h"
#include "platform/mutex.h"
#include "platform/peer.h"

namespace garrowin {

// The message of the 403 an unserved connection or request gets.
inline constexpr std::string_view kOtherAccountRefusal = "this manager serves only the account that runs it";

// How many connections of other accounts are served at once; further ones
// are refused at accept.
inline constexpr int kMostOtherAccountConnections = 4;

// True for the one request another account may make: GET or HEAD of
// /metrics (a query allowed, the path exactly as written).
bool openToEveryAccount(const http::Request& head);

class AccountGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<platform::PeerLookup(const platform::TcpEnds&)>;
  using Log = std::function<void(std::string_view)>;
  using Membership = std::function<bool(const platform::PeerAccount&, const std::vector<platform::Group>&)>;

  // `served`: account ids (platform::servedAccountIds()). `log` gets at most
  // one line a minute about refusals, so a flood cannot push the real lines
  // out of the log. The members of `groups` (--allow-group) are served as
  // the served accounts are; `member` asks the group database at each
  // connection. `lookup`, `clock` and `member` are the system's unless a
  // test gives its own.
  AccountGuard(std::vector<std::string> served, Log log, Lookup lookup = platform::lookUpPeer,
               platform::Clock& clock = platform::systemClock(), std::vector<platform::Group> groups = {},
               Membership member = platform::peerInGroups);

  // A served account's connection is served as it is. Another account's is
  // served with a head check that lets only openToEveryAccount requests
  // through (the others get the refusal and the close), while fewer than
  // kMostOtherAccountConnections of them are open; beyond that it is
  // refused. A connection whose owner cannot be found is refused (fail
  // closed); one that is already gone (a port probe, a cancelled request)
  // is refused without a log line, since nobody is there.
  http::Admission screen(const platform::TcpEnds& ends);

 private:
  void noteRefusal(const std::string& who);
  http::Admission admitOther(const platform::PeerAccount& account);

  const std::vector<std::string> served_;
  const std::vector<platform::Group> groups_;
  const Membership member_;
  const Log log_;
  const Lookup lookup_;
  platform::Clock& clock_;
  // Other accounts' connections open now; shared with the holds that count them.
  const std::shared_ptr<std::atomic<int>> others_ = std::make_shared<std::atomic<int>>(0);

  Mutex mu_;  // a leaf: held for a few instructions, not while logging
  std::optional<Clock::time_point> lastReport_ GW_GUARDED_BY(mu_);
  std::uint64_t unreported_ GW_GUARDED_BY(mu_) = 0;
};

}  // namespace garrowin
