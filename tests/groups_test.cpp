// The group database as --allow-group reads it: names resolved to ids, and
// membership by the primary group or the supplementary list, asked afresh
// at each call.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/groups.h"

namespace {

using garrowin::platform::Group;
using garrowin::platform::PeerAccount;
using garrowin::platform::peerInGroups;
using garrowin::platform::resolveGroup;

TEST(Groups, ANameResolvesToItsIdAndAnUnknownOneIsNotFound) {
  const garrowin::Result<Group> root = resolveGroup("root");
  ASSERT_TRUE(root.ok());
  // Ids are decimal text, not numbers, so gid 0 is compared as "0".
  EXPECT_EQ(root.value().id, "0");
  EXPECT_EQ(root.value().name, "root");
  const garrowin::Status missing = resolveGroup("no-such-group-of-gw").status();
  EXPECT_TRUE(missing.notFound());
  EXPECT_EQ(missing.message(), "unknown group 'no-such-group-of-gw'");
}

TEST(Groups, MembershipByPrimaryOrSupplementaryGroup) {
  // The entry lies in static storage that a later passwd lookup may overwrite, so everything taken
  // from it is used or copied before the first peerInGroups call.
  const passwd* own = ::getpwuid(::getuid());
  if (own == nullptr) GTEST_SKIP() << "this account has no passwd entry";
  const std::string uid = std::to_string(own->pw_uid);
  const Group primary{std::to_string(own->pw_gid), "primary"};
  // This value still fits an unsigned 32-bit id (the maximum is 4294967295), so it parses as a
  // number and simply matches no group.
  const Group unknown{"4294967290", "unused"};
  // The account's supplementary groups, as the database lists them.
  std::vector<Group> supplementary;
  setgrent();
  // Groups with the primary gid are skipped, so a match on a collected group can't come from the
  // primary one.
  while (const group* g = getgrent())
    for (char** m = g->gr_mem; *m; ++m)
      if (std::string(*m) == own->pw_name && g->gr_gid != own->pw_gid)
        supplementary.push_back({std::to_string(g->gr_gid), g->gr_name});
  endgrent();

  struct Case { const char* what; std::string id; std::vector<Group> groups; bool member; };
  // The last three cases allow the group that matches in the first, so only the account id can
  // make them false.
  std::vector<Case> cases = {
      {"primary group", uid, {unknown, primary}, true},
      {"no group of its", uid, {unknown}, false},
      {"no groups allowed", uid, {}, false},
      {"an account without an entry", "4294967290", {primary}, false},
      {"an id that is no number", "S-1-5-18", {primary}, false},
      {"an unreadable account", "", {primary}, false},
  };
  // Added only if the scan found a group; placing it after the unknown one shows that a first
  // mismatch doesn't end the search.
  if (!supplementary.empty()) cases.push_back({"supplementary group", uid, {unknown, supplementary[0]}, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peerInGroups(PeerAccount{c.id, "uid " + c.id, 0}, c.groups), c.member);
  }
}

}  // namespace
