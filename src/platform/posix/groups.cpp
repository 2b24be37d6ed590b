// Groups are not looked up on this system yet: no group is known, and no
// peer is a member of one.
#include "platform/groups.h"

namespace garrowin::platform {

Status resolveGroup(const std::string& name, Group*) {
  return Status::error(Status::Code::NotFound, "unknown group '" + name + "'");
}

bool peerInGroups(const PeerAccount&, const std::vector<Group>&) { return false; }

}  // namespace garrowin::platform
