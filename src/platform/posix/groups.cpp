// Groups from the system's group database (files, LDAP, whatever NSS is set
// up with), asked afresh at every call: nothing is cached here, so a member
// added or removed counts from the next connection on.
#include "platform/groups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace garrowin::platform {
namespace {

// A buffer for the *_r lookups: the size the system suggests, grown while
// it says ERANGE.
std::vector<char> lookupBuffer(int name) {
  const long suggested = ::sysconf(name);
  return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
}

constexpr std::size_t kMostLookupBytes = 1 << 24;

// A uid in decimal, as PeerAccount::id holds it.
bool parseId(const std::string& text, unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

Result<Group> resolveGroup(const std::string& name) {
  std::vector<char> buffer = lookupBuffer(_SC_GETGR_R_SIZE_MAX);
  for (;;) {
    struct group entry{};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMostLookupBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found != nullptr) return Group{std::to_string(entry.gr_gid), name};
    // No entry, or one of the "not found" errors some NSS modules give.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
      return Status::error(Status::Code::NotFound, "unknown group '" + name + "'");
    return Status::failed("look up group '" + name + "': " + std::strerror(rc), rc);
  }
}

bool peerInGroups(const PeerAccount& peer, const std::vector<Group>& groups) {
  if (groups.empty()) return false;
  unsigned long uid = 0;
  if (!parseId(peer.id, &uid)) return false;
  std::vector<char> buffer = lookupBuffer(_SC_GETPW_R_SIZE_MAX);
  struct passwd entry{};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kMostLookupBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  // An account without an entry has no groups to be a member of.
  if (found == nullptr) return false;
  std::vector<gid_t> ids(32);
  for (;;) {
    int count = static_cast<int>(ids.size());
    if (::getgrouplist(entry.pw_name, entry.pw_gid, ids.data(), &count) >= 0) {
      ids.resize(static_cast<std::size_t>(count));
      break;
    }
    // Too small: count says how many there are (grown anyway, in case it does not).
    ids.resize(std::max(static_cast<std::size_t>(count), ids.size() * 2));
    if (ids.size() > 65536) {
      ids.clear();
      break;
    }
  }
  // getgrouplist puts the primary group in its answer; it is looked at on
  // its own too, in case the answer was cut short.
  for (const Group& g : groups) {
    if (g.id == std::to_string(entry.pw_gid)) return true;
    for (gid_t id : ids)
      if (g.id == std::to_string(id)) return true;
  }
  return false;
}

}  // namespace garrowin::platform
