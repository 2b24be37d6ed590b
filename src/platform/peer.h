// Who is at the other end of a loopback TCP connection. The manager has no
// login: the system's own record of which account owns the peer's socket is
// what keeps other local accounts out.
//
// Any thread may call these; each lookup is one question to the system, with
// no state of its own kept between calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace garrowin::platform {

// One IPv4 connection as the accepting side sees it; addresses and ports in
// host byte order (127.0.0.1 is 0x7f000001).
struct TcpEnds {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};

struct PeerAccount {
  // What is compared: POSIX the uid in decimal ("1001"); Windows the user
  // SID ("S-1-5-21-..."). Empty when the owner is known to exist but its
  // account cannot be read (a process of another account): never served.
  std::string id;
  // For the log: "uid 1001"; Windows "DOMAIN\user", or the SID without a name.
  std::string name;
  // Windows: the process that owns the peer's end. POSIX: 0 (a socket may
  // be shared by several processes; its owner is an account, not a process).
  std::uint32_t pid = 0;
};

struct PeerLookup {
  enum class Outcome {
    Found,    // `account` owns the far end
    Gone,     // the far end no longer exists, or no process holds it any more
    Unknown,  // the system would not say
  };
  Outcome outcome = Outcome::Unknown;
  PeerAccount account;  // with Found
};

// Who owns the far end of `ends`, a connection between two sockets of this
// machine. Only Found names an owner: whatever else comes back, do not serve
// the connection. Linux asks the kernel's socket diagnostics for that exact
// connection (/proc/net/tcp where netlink is refused); Windows looks the far
// end up in the TCP table and reads its process's token.
PeerLookup lookUpPeer(const TcpEnds& ends);

// The account's name as records of who did what give it: POSIX the login
// name from the account database ("uid 1001" when it has none), Windows
// "DOMAIN\user" as the lookup found it (the SID without a name). Asks the
// database on each call: for a connection's thread, not the accept loop.
std::string accountName(const PeerAccount& account);

// The account this process runs as, in the same form.
PeerAccount ownAccount();

// The ids of the accounts a manager serves: its own, the administrator's
// (root, LocalSystem), and, when it runs as root through sudo, the account
// that ran sudo (SUDO_UID), whose browser is the operator's.
std::vector<std::string> servedAccountIds();

}  // namespace garrowin::platform
