// Who owns the far end of a loopback connection, asked of the real kernel:
// this process's connections, another account's, and connections that are
// already gone (which must never look like root's).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/peer.h"
#include "platform/posix/peer_table.h"
#include "support/account_support.h"
#include "support/loopback_listener.h"
#include "support/test_support.h"

using namespace testing_support;
using garrowin::platform::PeerLookup;
using garrowin::platform::TcpEnds;
using Outcome = PeerLookup::Outcome;

namespace {

// The client socket belongs to this very process, so the owner found must be its effective uid. It
// is asked for both ways, by the direct lookup and from the table, which must agree.
TEST(PeerLookup, OwnConnectionReportsThisProcesssAccount) {
  LoopbackListener listener;
  const int client = connectTo(listener.port);
  ASSERT_GE(client, 0);
  const TcpEnds ends = listener.accept();
  const PeerLookup peer = garrowin::platform::lookUpPeer(ends);
  ASSERT_EQ(peer.outcome, Outcome::Found);
  EXPECT_EQ(peer.account.id, std::to_string(::geteuid()));
  // The name is the uid in words, not a login name.
  EXPECT_EQ(peer.account.name, "uid " + std::to_string(::geteuid()));
  EXPECT_EQ(garrowin::platform::ownAccount().id, peer.account.id);
  // The table the fallback reads agrees.
  const PeerLookup fromTable = garrowin::platform::lookUpPeerInTable(ends, "/proc/net/tcp");
  ASSERT_EQ(fromTable.outcome, Outcome::Found);
  EXPECT_EQ(fromTable.account.id, peer.account.id);
  ::close(client);
}

TEST(PeerLookup, ConnectionOfAnotherAccountReportsThatUid) {
  if (!runningAsRoot()) GTEST_SKIP() << "dropping to another uid needs root";
  LoopbackListener listener;
  const int port = listener.port;
  // The connection has to be made under the other uid, as that is what the lookup reports. The
  // lambda does not close its socket, because the lookup needs an end that still exists.
  AsAccount nobody(kNobody, kNobody, [port] {
    return connectTo(port) >= 0 ? std::string("connected") : std::string("no connection");
  });
  ASSERT_EQ(nobody.result(), "connected");
  const TcpEnds ends = listener.accept();
  const PeerLookup peer = garrowin::platform::lookUpPeer(ends);
  ASSERT_EQ(peer.outcome, Outcome::Found);
  EXPECT_EQ(peer.account.id, std::to_string(kNobody));
  const PeerLookup fromTable = garrowin::platform::lookUpPeerInTable(ends, "/proc/net/tcp");
  ASSERT_EQ(fromTable.outcome, Outcome::Found);
  EXPECT_EQ(fromTable.account.id, std::to_string(kNobody));
}

TEST(PeerLookup, ConnectionsAlreadyGoneHaveNoOwner) {
  LoopbackListener listener;
  // Reset by the client: its socket no longer exists.
  {
    const int client = connectTo(listener.port);
    const TcpEnds ends = listener.accept();
    // Lingering for zero seconds makes close send a reset and drop the socket at once, with no
    // FIN-WAIT or TIME-WAIT left behind.
    linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
    EXPECT_EQ(garrowin::platform::lookUpPeer(ends).outcome, Outcome::Gone) << "reset";
    EXPECT_EQ(garrowin::platform::lookUpPeerInTable(ends, "/proc/net/tcp").outcome, Outcome::Gone) << "reset";
  }
  // Closed by the client first: its end lingers in the kernel (FIN-WAIT,
  // TIME-WAIT), which reports such ends with uid 0. They must not pass as root's.
  {
    const int client = connectTo(listener.port);
    int accepted = -1;
    const TcpEnds ends = listener.accept(&accepted);
    ::close(client);
    char c;
    // A read of 0 shows that the client's FIN has arrived. Closing the server's end only after
    // this makes the client the side that closed first, and so the one whose end goes into
    // TIME-WAIT.
    EXPECT_EQ(::read(accepted, &c, 1), 0);
    ::close(accepted);
    EXPECT_EQ(garrowin::platform::lookUpPeer(ends).outcome, Outcome::Gone) << "time-wait";
    EXPECT_EQ(garrowin::platform::lookUpPeerInTable(ends, "/proc/net/tcp").outcome, Outcome::Gone) << "time-wait";
  }
}

// Uses a made-up table, so that uids and states are known without root. Ports are in hex: 2382 is
// 9090, 9C40 is 40000 and 9C41 is 40001. State 01 is an established connection and 06 is
// TIME-WAIT.
TEST(PeerLookup, TheTableFallbackReadsTheRowOfTheFarEnd) {
  TempDir dir;
  // 127.0.0.1:9090 accepted 127.0.0.1:40000 (uid 1001) and 127.0.0.1:40001
  // (time-wait: uid 0, inode 0); the row of the server's own end comes first.
  writeFile(dir.file("tcp"),
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 0100007F:2382 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 111 1 0 20 4 30 10 -1\n"
            "   1: 0100007F:9C40 0100007F:2382 01 00000000:00000000 00:00000000 00000000  1001        0 222 1 0 20 4 30 10 -1\n"
            "   2: 0100007F:9C41 0100007F:2382 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0\n");
  const std::uint32_t lo = 0x7f000001;
  // The server's own end comes first in TcpEnds and the far end second, so `port` picks the
  // client.
  auto inTable = [&](std::uint16_t port, const std::string& table) {
    return garrowin::platform::lookUpPeerInTable(TcpEnds{lo, 9090, lo, port}, dir.file(table).c_str());
  };
  const PeerLookup peer = inTable(40000, "tcp");
  ASSERT_EQ(peer.outcome, Outcome::Found);
  // The first row joins the same two ends the other way round and has uid 0. Matching it would
  // take the server's owner for the client's, so the far end must be matched as the local address.
  EXPECT_EQ(peer.account.id, "1001");
  EXPECT_EQ(inTable(40001, "tcp").outcome, Outcome::Gone) << "time-wait";
  EXPECT_EQ(inTable(40002, "tcp").outcome, Outcome::Gone) << "no row";
  // Without a table nothing is known about the connection, which must stay distinct from a table
  // that has no row for it.
  EXPECT_EQ(inTable(40000, "none").outcome, Outcome::Unknown) << "no table";
}

TEST(PeerLookup, ServedAccountsAreOwnRootAndTheSudoCaller) {
  const auto ids = garrowin::platform::servedAccountIds();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), std::to_string(::geteuid()));
  // Root is served whoever runs the program; run as root, the program's own id is this same entry.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "0"), ids.end());
  // The exact lists below start with "0" as the program's own id, so they hold only for root.
  if (!runningAsRoot()) return;
  struct Case { const char* sudoUid; std::vector<std::string> expected; };
  // Only a plain uid adds an entry. "0" is already listed and is not repeated; text, a sign, an
  // empty value and 99999999999, which is more than 32 bits hold, are passed over.
  const Case cases[] = {
      {"1000", {"0", "1000"}}, {"", {"0"}}, {"x1", {"0"}}, {"-1", {"0"}}, {"0", {"0"}}, {"99999999999", {"0"}},
  };
  for (const Case& c : cases) {
    ::setenv("SUDO_UID", c.sudoUid, 1);
    EXPECT_EQ(garrowin::platform::servedAccountIds(), c.expected) << c.sudoUid;
  }
  ::unsetenv("SUDO_UID");
  // With the variable gone, root is left alone in the list. Unsetting it also keeps the last case
  // from reaching later tests in the same process.
  EXPECT_EQ(garrowin::platform::servedAccountIds(), std::vector<std::string>{"0"});
}

}  // namespace
