// Allowed groups on the real system (or Wine): names and SIDs resolved,
// and membership read from tokens, a deny-only group among them.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/groups.h"
#include "platform/peer.h"
#include "platform/windows/handle.h"
#include "platform/windows/token_groups.h"

namespace garrowin::platform {
namespace {

constexpr char kEveryone[] = "S-1-1-0";          // in every token
constexpr char kBackupOperators[] = "S-1-5-32-551";  // in no test runner's token

windows::Handle ownToken() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &raw);
  return windows::Handle(raw);
}

Group resolved(const std::string& name) {
  const Result<Group> g = resolveGroup(name);
  EXPECT_TRUE(g.ok()) << name << ": " << g.status().message();
  return g.ok() ? g.value() : Group{};
}

TEST(WindowsGroups, NamesAndSidStringsResolveToTheGroupsSid) {
  struct Case {
    const char* given;
    const char* id;
  } cases[] = {
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"s-1-5-32-544", "S-1-5-32-544"},  // SID strings are read in any case
      {"Administrators", "S-1-5-32-544"},
      {"Everyone", "S-1-1-0"},
  };
  for (const Case& c : cases) {
    const Group g = resolved(c.given);
    EXPECT_EQ(g.id, c.id) << c.given;
    EXPECT_EQ(g.name, c.given);
  }
}

TEST(WindowsGroups, UnknownNamesAndAccountsThatAreNoGroupAreRefused) {
  const Status unknown = resolveGroup("no-such-group-garrowin").status();
  EXPECT_TRUE(unknown.notFound());
  EXPECT_EQ(unknown.message(), "unknown group 'no-such-group-garrowin'");
  // The account that runs the test is a user, not a group.
  const PeerAccount own = ownAccount();
  ASSERT_FALSE(own.id.empty());
  const Status user = resolveGroup(own.id).status();
  EXPECT_TRUE(user.notFound()) << user.message();
  EXPECT_EQ(user.message(), "'" + own.id + "' is not a group");
}

TEST(WindowsGroups, TokenGroupsDecideMembership) {
  const windows::Handle token = ownToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(windows::tokenInGroups(token.get(), {resolved(kEveryone)}));
  EXPECT_FALSE(windows::tokenInGroups(token.get(), {resolved(kBackupOperators)}));
  EXPECT_TRUE(windows::tokenInGroups(token.get(), {resolved(kBackupOperators), resolved(kEveryone)}));
  EXPECT_FALSE(windows::tokenInGroups(token.get(), {}));
}

// What UAC does to an administrator's everyday token: the group is kept,
// for deny only. It still counts.
TEST(WindowsGroups, ADenyOnlyGroupCounts) {
  const windows::Handle token = ownToken();
  ASSERT_TRUE(token);
  PSID everyone = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-1-0", &everyone));
  SID_AND_ATTRIBUTES disable{everyone, 0};
  HANDLE raw = nullptr;
  const BOOL made = ::CreateRestrictedToken(token.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, &raw);
  windows::Handle restricted(raw);
  ASSERT_TRUE(made) << ::GetLastError();
  DWORD size = 0;
  ::GetTokenInformation(restricted.get(), TokenGroups, nullptr, 0, &size);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetTokenInformation(restricted.get(), TokenGroups, info.data(), size, &size));
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  bool denyOnly = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    if (::EqualSid(groups->Groups[i].Sid, everyone)) denyOnly = groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY;
  ::LocalFree(everyone);
  if (!denyOnly) GTEST_SKIP() << "this system's restricted tokens keep no deny-only group";
  EXPECT_TRUE(windows::tokenInGroups(restricted.get(), {resolved(kEveryone)}));
}

TEST(WindowsGroups, APeerIsAMemberOnlyAsTheAccountItWasFoundAs) {
  const PeerAccount own = ownAccount();
  ASSERT_NE(own.pid, 0u);
  const std::vector<Group> everyone = {resolved(kEveryone)};
  EXPECT_TRUE(peerInGroups(own, everyone));
  EXPECT_FALSE(peerInGroups(own, {resolved(kBackupOperators)}));
  // A process id that now belongs to another account's process.
  PeerAccount other = own;
  other.id = "S-1-5-18";
  if (own.id != other.id) {
    EXPECT_FALSE(peerInGroups(other, everyone));
  }
  PeerAccount noProcess = own;
  noProcess.pid = 0;
  EXPECT_FALSE(peerInGroups(noProcess, everyone));
  PeerAccount unreadable = own;
  unreadable.id = "";
  EXPECT_FALSE(peerInGroups(unreadable, everyone));
}

}  // namespace
}  // namespace garrowin::platform
