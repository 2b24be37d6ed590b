// Which accounts are served, and how refusals reach the log: at most one
// line a minute, however many connections are refused.
#include <gtest/gtest.h>

#include "app/account_guard.h"
#include "support/manual_clock.h"

namespace {

using garrowin::AccountGuard;
using garrowin::platform::PeerAccount;
using garrowin::platform::PeerLookup;
using Outcome = PeerLookup::Outcome;
using garrowin::platform::TcpEnds;

struct Fixture {
  PeerLookup peer;
  std::vector<std::string> lines;
  testing_support::ManualClock clock;
  AccountGuard guard{{"1000", "0"},
                     [this](std::string_view l) { lines.emplace_back(l); },
                     [this](const TcpEnds&) { return peer; },
                     clock};
};

TEST(AccountGuard, ServesOnlyTheListedAccounts) {
  struct Case { Outcome outcome; const char* id; const char* name; bool served; const char* logged; };
  const Case cases[] = {
      {Outcome::Found, "1000", "uid 1000", true, ""},
      {Outcome::Found, "0", "uid 0", true, ""},
      {Outcome::Found, "1001", "uid 1001", false, "Refused a connection from another account (uid 1001)"},
      {Outcome::Found, "", "process 77", false, "Refused a connection from another account (process 77)"},
      {Outcome::Unknown, "", "", false, "Refused a connection from another account (owner not found)"},
      // Nobody is there any more (a port probe): refused, nothing to tell.
      {Outcome::Gone, "", "", false, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.peer.outcome = c.outcome;
    f.peer.account.id = c.id;
    f.peer.account.name = c.name;
    const std::string answer = f.guard.screen(TcpEnds{});
    EXPECT_EQ(answer, c.served ? "" : "this manager serves only the account that runs it") << c.logged;
    EXPECT_EQ(f.lines, *c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST(AccountGuard, LogsAtMostOneRefusalAMinuteAndCountsTheRest) {
  Fixture f;
  f.peer = {Outcome::Found, {"1001", "uid 1001", 0}};
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(f.guard.screen(TcpEnds{}).empty());
  EXPECT_EQ(f.lines, std::vector<std::string>{"Refused a connection from another account (uid 1001)"});
  f.clock.advance(std::chrono::seconds(59));
  f.guard.screen(TcpEnds{});
  EXPECT_EQ(f.lines.size(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  f.peer = {Outcome::Found, {"1002", "uid 1002", 0}};
  f.guard.screen(TcpEnds{});
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1], "Refused a connection from another account (uid 1002); 500 more refused since the last such line");
  // Served and vanished connections neither log nor count.
  f.clock.advance(std::chrono::minutes(5));
  f.peer = {Outcome::Found, {"1000", "uid 1000", 0}};
  f.guard.screen(TcpEnds{});
  f.peer = {Outcome::Gone, {}};
  f.guard.screen(TcpEnds{});
  f.peer = {Outcome::Unknown, {}};
  f.guard.screen(TcpEnds{});
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[2], "Refused a connection from another account (owner not found)");
}

}  // namespace
