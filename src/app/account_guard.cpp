/*
 * Finds out who owns the far end of a new connection and turns that into an admission: served
 * freely, served under a head check, or refused. screen() hands owners outside the served accounts
 * and groups to admitOther(), which counts the connection in others_ and gives the place back
 * through a hold's destructor. Refusals at accept and at the head check share one rate limit in
 * noteRefusal().
 */
#include "app/account_guard.h"

#include <algorithm>

namespace garrowin {

namespace {
constexpr std::chrono::minutes kReportEvery{1};

// Counts one open connection of another account for as long as it lives.
struct OtherConnection {
  // Adds nothing itself: the caller must have raised the count already, since the destructor takes
  // one off.
  explicit OtherConnection(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) {}
  ~OtherConnection() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<int>> count;
};
}  // namespace

bool openToEveryAccount(const http::Request& head) {
  return (head.method == "GET" || head.method == "HEAD") && head.targetSplit && head.rawPath == "/metrics";
}

AccountGuard::AccountGuard(std::vector<std::string> served, Log log, Lookup lookup, platform::Clock& clock,
                           std::vector<platform::Group> groups, Membership member)
    : served_(std::move(served)),
      groups_(std::move(groups)),
      member_(std::move(member)),
      log_(std::move(log)),
      lookup_(std::move(lookup)),
      clock_(clock) {}

http::Admission AccountGuard::screen(const platform::TcpEnds& ends) {
  using Outcome = platform::PeerLookup::Outcome;
  const platform::PeerLookup peer = lookup_(ends);
  switch (peer.outcome) {
    case Outcome::Found:
      // An owner with an empty id is treated as another account, even if served_ held an empty
      // entry. The group test comes last because it asks the group database.
      if (!peer.account.id.empty() &&
          (std::find(served_.begin(), served_.end(), peer.account.id) != served_.end() ||
           (!groups_.empty() && member_(peer.account, groups_))))
        return http::Admission::serve(peer.account);
      return admitOther(peer.account);
    case Outcome::Unknown:
      noteRefusal("owner not found");
      break;
    case Outcome::Gone:
      break;
  }
  return http::Admission::refuse(std::string(kOtherAccountRefusal));
}

http::Admission AccountGuard::admitOther(const platform::PeerAccount& account) {
  const std::string& who = account.name;
  // Only the accept loop adds, so the count cannot pass the cap between the
  // look and the add; holds ending elsewhere only lower it.
  if (others_->load() >= kMostOtherAccountConnections) {
    noteRefusal(who);
    return http::Admission::refuse(std::string(kOtherAccountRefusal));
  }
  others_->fetch_add(1);
  http::Admission admission;
  admission.hold = std::make_shared<OtherConnection>(others_);
  admission.peer = account;
  // The name is copied, as `account` may be gone when a request's head arrives; `this` is a plain
  // pointer.
  admission.headCheck = [this, who](const http::Request& head) {
    if (openToEveryAccount(head)) return Status();
    noteRefusal(who);
    return Status::failed(std::string(kOtherAccountRefusal));
  };
  return admission;
}

void AccountGuard::noteRefusal(const std::string& who) {
  std::uint64_t others = 0;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = clock_.now();
    // Refusals at 0, 10, 20 and 70 s give a line at 0 s and one at 70 s that ends with `2 more
    // refused`.
    if (lastReport_ && now - *lastReport_ < kReportEvery) {
      ++unreported_;
      return;
    }
    lastReport_ = now;
    others = unreported_;
    unreported_ = 0;
  }
  std::string line = "Refused a connection from another account (" + who + ")";
  if (others > 0)
    line += "; " + std::to_string(others) + " more refused since the last such line";
  log_(line);
}

}  // namespace garrowin
