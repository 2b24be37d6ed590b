#include "app/account_guard.h"

#include <algorithm>

namespace garrowin {

namespace {
constexpr std::chrono::minutes kReportEvery{1};
}

AccountGuard::AccountGuard(std::vector<std::string> served, Log log, Lookup lookup,
                           platform::Clock& clock)
    : served_(std::move(served)), log_(std::move(log)), lookup_(std::move(lookup)), clock_(clock) {}

std::string AccountGuard::screen(const platform::TcpEnds& ends) {
  using Outcome = platform::PeerLookup::Outcome;
  const platform::PeerLookup peer = lookup_(ends);
  switch (peer.outcome) {
    case Outcome::Found:
      if (!peer.account.id.empty() &&
          std::find(served_.begin(), served_.end(), peer.account.id) != served_.end())
        return "";
      noteRefusal(peer.account.name);
      break;
    case Outcome::Unknown:
      noteRefusal("owner not found");
      break;
    case Outcome::Gone:
      break;
  }
  return std::string(kOtherAccountRefusal);
}

void AccountGuard::noteRefusal(const std::string& who) {
  std::uint64_t others = 0;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = clock_.now();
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
