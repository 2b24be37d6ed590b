#include "platform/peer.h"
#include "platform/posix/peer_table.h"

#include "platform/mutex.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace garrowin::platform {

namespace {

// The kernel answers at once; the bound only keeps a wedged netlink socket
// from holding the accept loop.
constexpr int kReplyTimeoutMs = 1000;

PeerAccount accountOfUid(unsigned uid) {
  PeerAccount a;
  a.id = std::to_string(uid);
  a.name = "uid " + a.id;
  return a;
}

enum class Diag { Found, NoSocket, Unavailable };

// One exact lookup: the socket whose own end is the connection's remote end.
// Found: `uid` is its owner's. A socket no process holds any more (time-wait,
// or closed and orphaned: its inode is 0) is reported with uid 0 by the
// kernel; it counts as gone, never as root's.
// One netlink socket for every lookup, kept open: its creation and close
// were a third of a lookup's cost. Lookups take turns on it (one at a time
// accepts), and any lookup that fails closes it, so no late answer to one
// question can be read as the answer to the next.
struct DiagSocket {
  Mutex mu;
  int fd GW_GUARDED_BY(mu) = -1;
  std::uint32_t sequence GW_GUARDED_BY(mu) = 0;
};

DiagSocket& diagSocket() {
  static DiagSocket* const one = new DiagSocket;  // never destroyed: lookups may run until the end
  return *one;
}

Diag askSockDiag(const TcpEnds& ends, unsigned& uid, int fd, std::uint32_t sequence);

Diag askSockDiag(const TcpEnds& ends, unsigned& uid) {
  DiagSocket& d = diagSocket();
  MutexLock lock(d.mu);
  if (d.fd < 0) d.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (d.fd < 0) return Diag::Unavailable;
  const Diag answer = askSockDiag(ends, uid, d.fd, ++d.sequence);
  if (answer == Diag::Unavailable) {
    ::close(d.fd);
    d.fd = -1;
  }
  return answer;
}

Diag askSockDiag(const TcpEnds& ends, unsigned& uid, int fd, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_src[0] = htonl(ends.remoteAddress);
  message.request.id.idiag_sport = htons(ends.remotePort);
  message.request.id.idiag_dst[0] = htonl(ends.localAddress);
  message.request.id.idiag_dport = htons(ends.localPort);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Diag::Unavailable;

  // The kernel queues its answer within the send, so the first receive
  // finds it; the wait is only for a kernel that answers later.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  bool waited = false;
  for (;;) {
    n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited) return Diag::Unavailable;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kReplyTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Diag::Unavailable;
    waited = true;
  }
  if (n <= 0) return Diag::Unavailable;
  // The replies in the datagram, walked by hand: the header's NLMSG_OK
  // mixes signed and unsigned lengths.
  std::size_t left = static_cast<std::size_t>(n);
  const char* at = reply;
  while (left >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left || h->nlmsg_seq != sequence) break;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::Unavailable;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return e->error == -ENOENT ? Diag::NoSocket : Diag::Unavailable;
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_inode == 0) return Diag::NoSocket;
      uid = m->idiag_uid;
      return Diag::Found;
    }
    const std::size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= left) break;
    at += step;
    left -= step;
  }
  return Diag::Unavailable;
}

}  // namespace

PeerLookup lookUpPeerInTable(const TcpEnds& ends, const char* table) {
  std::FILE* f = std::fopen(table, "re");
  if (!f) return {};
  PeerLookup found{PeerLookup::Outcome::Gone, {}};
  char line[512];
  if (std::fgets(line, sizeof line, f)) {  // the heading
    while (std::fgets(line, sizeof line, f)) {
      unsigned localAddr, localPort, remoteAddr, remotePort, state, uid;
      unsigned long inode;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line, " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*d %lu", &localAddr,
                      &localPort, &remoteAddr, &remotePort, &state, &uid, &inode) != 7)
        continue;
      // Addresses are printed as the bytes in network order read as one
      // native word; ports in host order.
      if (ntohl(localAddr) != ends.remoteAddress || localPort != ends.remotePort ||
          ntohl(remoteAddr) != ends.localAddress || remotePort != ends.localPort)
        continue;
      if (inode != 0) found = {PeerLookup::Outcome::Found, accountOfUid(uid)};
      break;
    }
  }
  std::fclose(f);
  return found;
}

namespace {

// Once netlink has answered with a socket, a later "no such socket" means
// the connection is gone; only a system that never answers falls back to
// reading the whole table (which a flood of vanishing connections could
// otherwise make the accept loop read again and again).
std::atomic<bool> sockDiagWorks{false};

}  // namespace

PeerLookup lookUpPeer(const TcpEnds& ends) {
  unsigned uid = 0;
  switch (askSockDiag(ends, uid)) {
    case Diag::Found:
      sockDiagWorks.store(true, std::memory_order_relaxed);
      return {PeerLookup::Outcome::Found, accountOfUid(uid)};
    case Diag::NoSocket:
      if (sockDiagWorks.load(std::memory_order_relaxed)) return {PeerLookup::Outcome::Gone, {}};
      break;
    case Diag::Unavailable:
      break;
  }
  return lookUpPeerInTable(ends, "/proc/net/tcp");
}

std::string accountName(const PeerAccount& account) {
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(account.id.c_str(), &end, 10);
  if (account.id.empty() || errno != 0 || *end != '\0') return account.name;
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found && entry.pw_name && entry.pw_name[0]) return entry.pw_name;
    return account.name.empty() ? "uid " + account.id : account.name;
  }
}

PeerAccount ownAccount() { return accountOfUid(::geteuid()); }

std::vector<std::string> servedAccountIds() {
  std::vector<std::string> ids{ownAccount().id};
  if (ids.front() != "0") {
    ids.push_back("0");
    return ids;
  }
  // Run as root through sudo: the browser is the invoking account's.
  if (const char* sudo = std::getenv("SUDO_UID")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(sudo, &end, 10);
    if (errno == 0 && end != sudo && *end == '\0' && *sudo >= '0' && *sudo <= '9' && uid != 0 &&
        uid < 0xffffffffUL)
      ids.push_back(std::to_string(uid));
  }
  return ids;
}

}  // namespace garrowin::platform
