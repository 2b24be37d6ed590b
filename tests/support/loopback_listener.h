// A listening socket on 127.0.0.1 (an ephemeral port) and the accepting
// side's view of each connection, for the tests and benchmarks of the
// account lookup.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/peer.h"

namespace testing_support {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // Accepts one connection; its ends as the accepting side sees them. The
  // accepted socket goes to `accepted`, or is held until the end.
  garrowin::platform::TcpEnds accept(int* accepted = nullptr) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    ::getpeername(c, reinterpret_cast<sockaddr*>(&remote), &len);
    if (accepted) {
      *accepted = c;
    } else {
      held_.push_back(c);
    }
    return garrowin::platform::TcpEnds{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port),
                                       ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port)};
  }
  int port = 0;

 private:
  int fd_;
  std::vector<int> held_;
};

}  // namespace testing_support
