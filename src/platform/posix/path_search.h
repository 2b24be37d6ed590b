// Program lookup shared by the POSIX implementations (not part of the
// platform interface).
#pragma once
#include <string>

#include "platform/status.h"

namespace garrowin::platform::posix {

// The first executable regular file `name` in the absolute entries of the
// colon-separated `pathList`, or NotFound ("executable file not found in
// $PATH", ENOENT) when there is none. Relative entries (and so the current
// directory) are skipped, so a program lying there is never run.
Result<std::string> findInPath(const std::string& name, const std::string& pathList);

}  // namespace garrowin::platform::posix
