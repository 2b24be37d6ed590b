// Local groups whose members the panel serves as the manager's own account
// (--allow-group). A group is resolved once, at start; membership is asked
// at each connection, so a member added or removed counts from the next
// connection on, without a new login.
//
// Any thread may call these; nothing is kept between calls.
#pragma once
#include <string>
#include <vector>

#include "platform/peer.h"
#include "platform/status.h"

namespace garrowin::platform {

struct Group {
  std::string id;    // POSIX the gid in decimal; Windows the group's SID ("S-1-5-32-544")
  std::string name;  // as the operator gave it, for messages
};

// The group called `name`; NotFound when the system knows no such group.
// Windows also takes a SID string.
Result<Group> resolveGroup(const std::string& name);

// Whether `peer` (as lookUpPeer found it) is a member of one of `groups`.
// POSIX: the account's primary group and its supplementary groups in the
// group database now; Windows: the groups of the peer process's token.
bool peerInGroups(const PeerAccount& peer, const std::vector<Group>& groups);

}  // namespace garrowin::platform
