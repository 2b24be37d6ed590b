// Windows keeps no image swap: the service control manager accepts only the
// process it started, and the server's job ends with its last handle.
#include "platform/image_swap.h"

#include <cstdlib>

namespace garrowin::platform {
namespace {
const char* const kNone = "a swap in place is not available on Windows";
}

bool imageSwapSupported() { return false; }

void serveChildrenOnMainThread(const std::function<void()>& manager) {
  manager();
  std::_Exit(1);
}

int openRunningImage(std::string* error) {
  *error = kNone;
  return -1;
}

int makeHandoverFile(std::string_view, std::string* error) {
  *error = kNone;
  return -1;
}

Result<std::string> readHandoverFile(int) { return Status::failed(kNone); }

void keepFromChildren(int) {}
void closeDescriptor(int) {}

Status replaceImage(const ImageExec&) { return Status::failed(kNone); }
Status replaceImageNow(const ImageExec&) { return Status::failed(kNone); }
std::string fileIdentity(const std::string&) { return ""; }

}  // namespace garrowin::platform
