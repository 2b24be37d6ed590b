// Windows keeps no image swap: the service control manager accepts only the
// process it started, and the server's job ends with its last handle.
#include "platform/image_swap.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace garrowin::platform {
namespace {
const char* const kNone = "a swap in place is not available on Windows";
}

bool imageSwapSupported() { return false; }

void serveChildrenOnMainThread(const std::function<void()>& manager) {
  manager();
  std::_Exit(1);
}

Result<int> openRunningImage() { return Status::failed(kNone); }

Result<int> makeHandoverFile(std::string_view) { return Status::failed(kNone); }

Result<std::string> readHandoverFile(int) { return Status::failed(kNone); }

void keepFromChildren(int) {}
void closeDescriptor(int) {}

Status replaceImage(const ImageExec&) { return Status::failed(kNone); }
Status replaceImageNow(const ImageExec&) { return Status::failed(kNone); }
// The size and the time of the last write: what an installer changes.
std::string fileIdentity(const std::string& path) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return "";
  const auto written = std::filesystem::last_write_time(p, ec);
  if (ec) return "";
  return std::to_string(size) + ":" + std::to_string(written.time_since_epoch().count());
}

}  // namespace garrowin::platform
