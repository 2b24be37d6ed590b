// Windows: a group is its SID, and a peer is a member when that SID is
// among the groups of the token of the process that owns the peer's socket.
//
// Deny-only groups count. Under UAC an administrator's everyday token holds
// Administrators as deny-only; counting it grants that account nothing it
// could not take by elevating, and without it no administrator's ordinary
// browser could use a panel of a manager that runs as LocalSystem.
#include "platform/groups.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/token_groups.h"

namespace garrowin::platform {
namespace {

using windows::Handle;

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "";
  std::string s = windows::narrow(text);
  ::LocalFree(text);
  return s;
}

bool isGroup(SID_NAME_USE use) {
  return use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup;
}

// The token's variable-sized information of class `what`; empty when unreadable.
std::vector<char> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<char> info(size);
  if (!::GetTokenInformation(token, what, info.data(), size, &size)) return {};
  return info;
}

}  // namespace

Result<Group> resolveGroup(const std::string& name) {
  const std::wstring wide = windows::widen(name);
  // A SID string means the same group in every language ("S-1-5-32-544" is
  // Administrators, "Administratoren" on a German system). Its "S" in
  // either case, as the system writes and reads them.
  const bool sidLike = name.size() > 2 && (name[0] == 'S' || name[0] == 's') && name[1] == '-';
  PSID given = nullptr;
  if (sidLike && ::ConvertStringSidToSidW((L"S" + wide.substr(1)).c_str(), &given)) {
    const std::string id = sidText(given);
    wchar_t account[256], domain[256];
    DWORD accountSize = 256, domainSize = 256;
    SID_NAME_USE use;
    const bool known = ::LookupAccountSidW(nullptr, given, account, &accountSize, domain, &domainSize, &use);
    ::LocalFree(given);
    if (known && !isGroup(use)) return Status::error(Status::Code::NotFound, "'" + name + "' is not a group");
    if (id.empty()) return Status::failed("ConvertSidToStringSid: " + windows::systemMessage(::GetLastError()));
    return Group{id, name};
  }
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return Status::error(Status::Code::NotFound, "unknown group '" + name + "'", ::GetLastError());
  std::vector<char> sid(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return Status::error(Status::Code::NotFound, "unknown group '" + name + "'", ::GetLastError());
  if (!isGroup(use)) return Status::error(Status::Code::NotFound, "'" + name + "' is not a group");
  const std::string id = sidText(sid.data());
  if (id.empty()) return Status::failed("ConvertSidToStringSid: " + windows::systemMessage(::GetLastError()));
  return Group{id, name};
}

bool windows::tokenInGroups(HANDLE token, const std::vector<Group>& groups) {
  const std::vector<char> info = tokenInformation(token, TokenGroups);
  if (info.empty()) return false;
  const auto* held = reinterpret_cast<const TOKEN_GROUPS*>(info.data());
  for (DWORD i = 0; i < held->GroupCount; ++i) {
    // Every entry is a membership, whatever its attributes: enabled,
    // disabled, or deny-only.
    const std::string id = sidText(held->Groups[i].Sid);
    for (const Group& g : groups)
      if (!id.empty() && id == g.id) return true;
  }
  return false;
}

bool peerInGroups(const PeerAccount& peer, const std::vector<Group>& groups) {
  if (groups.empty() || peer.pid == 0 || peer.id.empty()) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.pid));
  if (!process) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  // The process id came from the TCP table a moment ago: a process that has
  // ended and whose id went to another account's process is not the peer.
  const std::vector<char> user = tokenInformation(token.get(), TokenUser);
  if (user.empty() || sidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) != peer.id) return false;
  return windows::tokenInGroups(token.get(), groups);
}

}  // namespace garrowin::platform
