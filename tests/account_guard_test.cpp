// Which accounts are served, what another account may still ask for, and
// how refusals reach the log: at most one line a minute, however many
// connections or requests are refused.
#include <gtest/gtest.h>

#include <vector>

#include "app/account_guard.h"
#include "support/manual_clock.h"

namespace {

using garrowin::AccountGuard;
using garrowin::http::Admission;
using garrowin::platform::PeerAccount;
using garrowin::platform::PeerLookup;
using Outcome = PeerLookup::Outcome;
using garrowin::platform::TcpEnds;

constexpr const char* kRefusal = "this manager serves only the account that runs it";

struct Fixture {
  PeerLookup peer;
  std::vector<std::string> lines;
  testing_support::ManualClock clock;
  AccountGuard guard{{"1000", "0"},
                     [this](std::string_view l) { lines.emplace_back(l); },
                     [this](const TcpEnds&) { return peer; },
                     clock};
};

garrowin::http::Request head(const char* method, const char* target) {
  garrowin::http::Request req;
  req.method = method;
  req.target = target;
  const std::string t = target;
  req.targetSplit = true;
  req.rawPath = t.substr(0, t.find('?'));
  return req;
}

TEST(AccountGuard, ServesTheListedAccountsAndOthersOnlyTheMetrics) {
  enum class Gets { All, Metrics, Nothing };
  struct Case { Outcome outcome; const char* id; const char* name; Gets gets; const char* logged; };
  const Case cases[] = {
      {Outcome::Found, "1000", "uid 1000", Gets::All, ""},
      {Outcome::Found, "0", "uid 0", Gets::All, ""},
      // Admitted for the one open path; the refusal is told when it asks for more.
      {Outcome::Found, "1001", "uid 1001", Gets::Metrics, "Refused a connection from another account (uid 1001)"},
      {Outcome::Found, "", "process 77", Gets::Metrics, "Refused a connection from another account (process 77)"},
      {Outcome::Unknown, "", "", Gets::Nothing, "Refused a connection from another account (owner not found)"},
      // Nobody is there any more (a port probe): refused, nothing to tell.
      {Outcome::Gone, "", "", Gets::Nothing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.peer.outcome = c.outcome;
    f.peer.account.id = c.id;
    f.peer.account.name = c.name;
    const Admission a = f.guard.screen(TcpEnds{});
    EXPECT_EQ(a.refusal.message(), c.gets == Gets::Nothing ? kRefusal : "");
    EXPECT_EQ(static_cast<bool>(a.headCheck), c.gets == Gets::Metrics);
    if (a.headCheck) {
      EXPECT_TRUE(f.lines.empty()) << "a scrape is no refusal";
      EXPECT_EQ(a.headCheck(head("GET", "/metrics")).message(), "");
      EXPECT_EQ(a.headCheck(head("HEAD", "/metrics?x=1")).message(), "");
      EXPECT_TRUE(f.lines.empty());
      EXPECT_EQ(a.headCheck(head("GET", "/api/config")).message(), kRefusal);
    }
    EXPECT_EQ(f.lines, *c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

TEST(AccountGuard, AnotherAccountGetsNothingButGetOrHeadOfTheMetricsPath) {
  struct Case { const char* method; const char* target; bool open; };
  const Case cases[] = {
      {"GET", "/metrics", true},        {"HEAD", "/metrics", true},      {"GET", "/metrics?a=b", true},
      {"POST", "/metrics", false},      {"get", "/metrics", false},      {"GET", "/metrics/", false},
      {"GET", "/metrics/x", false},     {"GET", "/%6detrics", false},    {"GET", "//metrics", false},
      {"GET", "/api/metrics", false},   {"GET", "/", false},             {"OPTIONS", "/metrics", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(garrowin::openToEveryAccount(head(c.method, c.target)), c.open) << c.method << " " << c.target;
  garrowin::http::Request unsplit = head("GET", "/metrics");
  unsplit.targetSplit = false;
  EXPECT_FALSE(garrowin::openToEveryAccount(unsplit));
}

TEST(AccountGuard, OnlyAFewConnectionsOfOtherAccountsAreOpenAtOnce) {
  Fixture f;
  f.peer = {Outcome::Found, {"1001", "uid 1001", 0}};
  std::vector<Admission> open;
  for (int i = 0; i < garrowin::kMostOtherAccountConnections; ++i) {
    open.push_back(f.guard.screen(TcpEnds{}));
    EXPECT_EQ(open.back().refusal.message(), "");
  }
  EXPECT_EQ(f.guard.screen(TcpEnds{}).refusal.message(), kRefusal);
  EXPECT_EQ(f.lines, std::vector<std::string>{"Refused a connection from another account (uid 1001)"});
  // The operator's own are not counted against it.
  f.peer = {Outcome::Found, {"1000", "uid 1000", 0}};
  EXPECT_EQ(f.guard.screen(TcpEnds{}).refusal.message(), "");
  // A connection that ends makes room for one more.
  f.peer = {Outcome::Found, {"1001", "uid 1001", 0}};
  open.pop_back();
  EXPECT_EQ(f.guard.screen(TcpEnds{}).refusal.message(), "");  // admitted, and let go at once
  EXPECT_EQ(f.guard.screen(TcpEnds{}).refusal.message(), "");
}

TEST(AccountGuard, LogsAtMostOneRefusalAMinuteAndCountsTheRest) {
  Fixture f;
  f.peer = {Outcome::Unknown, {}};
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(f.guard.screen(TcpEnds{}).refusal.ok());
  EXPECT_EQ(f.lines, std::vector<std::string>{"Refused a connection from another account (owner not found)"});
  f.clock.advance(std::chrono::seconds(59));
  // Refused requests count with refused connections.
  f.peer = {Outcome::Found, {"1001", "uid 1001", 0}};
  const Admission other = f.guard.screen(TcpEnds{});
  EXPECT_EQ(other.headCheck(head("POST", "/api/stop")).message(), kRefusal);
  EXPECT_EQ(f.lines.size(), 1u);
  f.clock.advance(std::chrono::seconds(1));
  f.peer = {Outcome::Found, {"1002", "uid 1002", 0}};
  EXPECT_EQ(f.guard.screen(TcpEnds{}).headCheck(head("GET", "/")).message(), kRefusal);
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

namespace {

// Members of an allowed group are served as the own account; membership is
// asked afresh at each connection, and only of accounts that are not served
// anyway, with the peer as the lookup found it.
TEST(AccountGuard, ServesMembersOfTheAllowedGroupsAsAskedAtEachConnection) {
  PeerLookup peer{Outcome::Found, {"1001", "uid 1001", 0}};
  bool member = true;
  std::vector<std::string> asked;
  testing_support::ManualClock clock;
  AccountGuard guard{{"1000"},
                     [](std::string_view) {},
                     [&](const TcpEnds&) { return peer; },
                     clock,
                     {{"27", "sudo"}, {"998", "garrowin"}},
                     [&](const PeerAccount& who, const std::vector<garrowin::platform::Group>& groups) {
                       asked.push_back(who.id + " in " + groups.at(0).name + "," + groups.at(1).name);
                       return member;
                     }};
  Admission a = guard.screen(TcpEnds{});
  EXPECT_EQ(a.refusal.message(), "");
  EXPECT_FALSE(a.headCheck) << "a member is served whole";
  member = false;
  a = guard.screen(TcpEnds{});
  EXPECT_TRUE(a.headCheck) << "no longer a member: the metrics only";
  peer.account.id = "1000";
  a = guard.screen(TcpEnds{});
  EXPECT_FALSE(a.headCheck);
  // An account whose id could not be read is in no group.
  peer.account.id = "";
  a = guard.screen(TcpEnds{});
  EXPECT_TRUE(a.headCheck);
  EXPECT_EQ(asked, (std::vector<std::string>{"1001 in sudo,garrowin", "1001 in sudo,garrowin"}));
}

}  // namespace
