/*
 * Tries the directories of a colon-separated list from left to right until one holds a regular
 * file this process may execute.
 */
#include "platform/posix/path_search.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace garrowin::platform::posix {

Result<std::string> findInPath(const std::string& name, const std::string& pathList) {
  std::size_t start = 0;
  while (start <= pathList.size()) {
    std::size_t end = pathList.find(':', start);
    if (end == std::string::npos) end = pathList.size();
    std::string dir = pathList.substr(start, end - start);
    // Stepping past the end stops the loop: for "/bin", end is 4 and start becomes 5.
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // AT_EACCESS tests the effective ids, which an exec goes by, not the real ones.
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) continue;
    return candidate;
  }
  return Status::error(Status::Code::NotFound, "executable file not found in $PATH", ENOENT);
}

}  // namespace garrowin::platform::posix
