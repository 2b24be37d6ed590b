// --allow-group on the real binary run as root: the members of a named group
// use the panel as the manager's own account does, as the group database
// says at each connection; everyone else still gets only the metrics.
#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/account_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

const std::string kRefused = "403 this manager serves only the account that runs it\n";

// The status and body of one request made as uid/gid.
std::string as(unsigned uid, unsigned gid, const std::string& target) {
  return asAccount(uid, gid, [&] {
    const HttpReply r = request(9090, "GET", target);
    return std::to_string(r.status) + " " + r.body.substr(0, r.status == 200 ? 0 : std::string::npos);
  });
}

struct Manager {
  explicit Manager(const std::vector<std::string>& groups) : process(dir.path(), "/usr/bin:/bin") {
    std::vector<std::string> args{"--no-browser"};
    for (const auto& g : groups) args.insert(args.end(), {"--allow-group", g});
    process.arguments(args);
  }
  TempDir dir;
  ManagerProcess process;
};

// nobody's primary group is nogroup (Debian's passwd); 65533 is an account
// without an entry, so in no group at all.
TEST(AllowGroup, AnAccountWhosePrimaryGroupIsNamedIsServedAndOthersAreNot) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as other accounts needs root";
  const group* nogroup = ::getgrnam("nogroup");
  const passwd* nobody = ::getpwuid(kNobody);
  if (!nogroup || !nobody || nobody->pw_gid != nogroup->gr_gid) GTEST_SKIP() << "no nobody:nogroup here";
  Manager m({"nogroup"});
  ASSERT_TRUE(m.process.start());
  ASSERT_TRUE(m.process.waitForPort()) << m.process.err();
  // The process's own groups play no part: the client drops every one,
  // and the database is what counts.
  EXPECT_EQ(as(kNobody, kThirdUid, "/api/config"), "200 ");
  EXPECT_EQ(as(kThirdUid, kNobody, "/api/config"), kRefused);
  EXPECT_EQ(as(kThirdUid, kThirdUid, "/metrics"), "200 ");
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

// A member added to the group is served from its next connection on, and
// one removed is refused from its next connection on, without a restart.
TEST(AllowGroup, MembershipIsAskedAtEachConnection) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as other accounts needs root";
  ThrowawayAccount account;
  if (!account.made) GTEST_SKIP() << "groupadd/useradd did not work here";
  Manager m({"root", account.group});
  ASSERT_TRUE(m.process.start());
  ASSERT_TRUE(m.process.waitForPort()) << m.process.err();
  EXPECT_EQ(as(account.uid, kNobody, "/api/status"), kRefused);
  ASSERT_TRUE(runCommand("gpasswd -a " + account.user + " " + account.group));
  EXPECT_EQ(as(account.uid, kNobody, "/api/status"), "200 ");
  ASSERT_TRUE(runCommand("gpasswd -d " + account.user + " " + account.group));
  EXPECT_EQ(as(account.uid, kNobody, "/api/status"), kRefused);
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

}  // namespace
