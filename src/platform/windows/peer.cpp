// winsock2.h before windows.h (through handle.h), or windows.h brings the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include "platform/peer.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"

#include <memory>
#include <optional>
#include <vector>

namespace garrowin::platform {

namespace {

using windows::Handle;

struct Row {
  bool found = false;
  DWORD state = 0;
  DWORD pid = 0;
};

// The TCP table's row of the socket whose own end is the connection's remote end.
Row farEnd(const TcpEnds& ends) {
  std::vector<char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(size + 4096);  // rows may be added before the next call
      continue;
    }
    if (rc != NO_ERROR) return {};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // Addresses in network order; ports in network order in the low 16 bits.
      if (row.dwLocalAddr == htonl(ends.remoteAddress) &&
          (row.dwLocalPort & 0xffff) == htons(ends.remotePort) &&
          row.dwRemoteAddr == htonl(ends.localAddress) &&
          (row.dwRemotePort & 0xffff) == htons(ends.localPort))
        return Row{true, row.dwState, row.dwOwningPid};
    }
    return {};
  }
  return {};
}

bool underWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The far end's row, with the process that owns it. Windows names the
// owner of every live connection. Wine finds it among the descriptors its
// processes hold, and a client's process holds its socket's only once it
// has used it after the connect; so under Wine alone a live connection
// without an owner is asked again for a few milliseconds.
Row owningProcess(const TcpEnds& ends) {
  Row row = farEnd(ends);
  for (int attempt = 0; underWine() && attempt < 50 && row.found && row.pid == 0 &&
                        row.state == MIB_TCP_STATE_ESTAB;
       ++attempt) {
    ::Sleep(1);
    row = farEnd(ends);
  }
  return row;
}

std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"";
  std::wstring s(text);
  ::LocalFree(text);
  return s;
}

std::string accountName(PSID sid, const std::wstring& fallback) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return windows::narrow(fallback);
  std::wstring full = domainSize > 0 && domain[0] ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return windows::narrow(full);
}

// The user of `process`'s token; nothing when it cannot be read.
std::optional<PeerAccount> tokenAccount(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const std::wstring text = sidText(sid);
  if (text.empty()) return std::nullopt;
  PeerAccount a;
  a.id = windows::narrow(text);
  a.name = accountName(sid, text);
  return a;
}

}  // namespace

PeerLookup lookUpPeer(const TcpEnds& ends) {
  const Row row = owningProcess(ends);
  // No row, or one no process owns (time-wait): the far end is gone.
  if (!row.found || (row.pid == 0 && row.state != MIB_TCP_STATE_ESTAB)) return {PeerLookup::Outcome::Gone, {}};
  if (row.pid == 0) return {};
  PeerLookup found{PeerLookup::Outcome::Found, {}};
  found.account.pid = row.pid;
  found.account.name = "process " + std::to_string(row.pid);
  // A process we may not even query belongs to another account (or is
  // protected): known to exist, never served.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.pid));
  if (!process) return found;
  if (auto token = tokenAccount(process.get())) {
    found.account = *token;
    found.account.pid = row.pid;
  }
  return found;
}

std::string accountName(const PeerAccount& account) { return account.name.empty() ? account.id : account.name; }

PeerAccount ownAccount() {
  auto a = tokenAccount(::GetCurrentProcess());
  PeerAccount own = a ? *a : PeerAccount{};
  own.pid = ::GetCurrentProcessId();
  return own;
}

std::vector<std::string> servedAccountIds() {
  // LocalSystem is S-1-5-18. An elevated manager and the same person's
  // ordinary browser share the user SID, so both are the first entry.
  std::vector<std::string> ids;
  const PeerAccount own = ownAccount();
  if (!own.id.empty()) ids.push_back(own.id);
  if (own.id != "S-1-5-18") ids.push_back("S-1-5-18");
  return ids;
}

}  // namespace garrowin::platform
