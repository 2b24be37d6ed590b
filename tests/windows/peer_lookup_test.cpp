// Who owns the far end of a loopback connection, asked of the real system
// (or Wine): this process's own connections, and ones that are gone.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/peer.h"

namespace garrowin::platform {
namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

// A listener on 127.0.0.1, a client of this process connected to it, and
// the accepted end's view of the connection.
struct Connection {
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, accepted = INVALID_SOCKET;
  TcpEnds ends;
  Connection() {
    listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    int len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A client sends its request at once (Wine names a socket's owner only
    // once its process has used it).
    ::send(client, "x", 1, 0);
    accepted = ::accept(listener, nullptr, nullptr);
    sockaddr_in local{}, remote{};
    len = sizeof local;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &len);
    ends = TcpEnds{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(remote.sin_addr.s_addr),
                   ntohs(remote.sin_port)};
  }
  ~Connection() {
    for (SOCKET s : {listener, client, accepted})
      if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

TEST(PeerLookup, OwnConnectionReportsThisProcesssSidAndId) {
  Winsock ws;
  Connection c;
  ASSERT_NE(c.accepted, INVALID_SOCKET);
  const PeerAccount own = ownAccount();
  ASSERT_EQ(own.id.rfind("S-1-", 0), 0u) << own.id;
  const PeerLookup peer = lookUpPeer(c.ends);
  ASSERT_EQ(peer.outcome, PeerLookup::Outcome::Found);
  EXPECT_EQ(peer.account.id, own.id);
  EXPECT_EQ(peer.account.pid, ::GetCurrentProcessId());
  EXPECT_FALSE(peer.account.name.empty());
  // Who did what names the token's account, DOMAIN\user, not its SID.
  const std::string name = accountName(peer.account);
  EXPECT_EQ(name, peer.account.name);
  EXPECT_NE(name.find('\\'), std::string::npos) << name;
  EXPECT_NE(name.rfind("S-1-", 0), 0u) << name;
  const auto served = servedAccountIds();
  EXPECT_EQ(served.front(), own.id);
  EXPECT_NE(std::find(served.begin(), served.end(), "S-1-5-18"), served.end()) << "LocalSystem";
}

TEST(PeerLookup, ConnectionAlreadyGoneHasNoOwner) {
  Winsock ws;
  Connection c;
  ASSERT_NE(c.accepted, INVALID_SOCKET);
  linger abort{1, 0};
  ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  ::closesocket(c.client);
  c.client = INVALID_SOCKET;
  EXPECT_EQ(lookUpPeer(c.ends).outcome, PeerLookup::Outcome::Gone);
}

}  // namespace
}  // namespace garrowin::platform
