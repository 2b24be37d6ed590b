// The fallback of peerAccount() where the kernel's socket diagnostics are
// refused (not part of the platform interface; its own header for tests).
#pragma once

#include "platform/peer.h"

namespace garrowin::platform {

// The owner of the far end of `ends` as the kernel's table `table` (the
// format of /proc/net/tcp) gives it: the row whose local end is the
// connection's remote end. No row, or a row no process holds (inode 0:
// time-wait or orphaned, shown with uid 0), is Gone; a table that cannot be
// read, Unknown.
PeerLookup lookUpPeerInTable(const TcpEnds& ends, const char* table);

}  // namespace garrowin::platform
