// Path handling shared by both systems: joining, cleaning and the
// directory part, with the separators of the system built for.
#include <filesystem>
#include <string_view>

#include "platform/files.h"

namespace garrowin::platform {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr const char* kSeparators = "/";
constexpr char kSeparator = '/';
#endif

// Paths are UTF-8 strings inside the manager; std::filesystem is told so
// explicitly, since its narrow strings mean the ANSI code page on Windows.
std::filesystem::path fromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string toUtf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool isSeparator(char c) { return std::string_view(kSeparators).find(c) != std::string_view::npos; }

}  // namespace

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  return joinPath(path.substr(0, slash + 1), "");
}

std::string joinPath(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : (name.empty() ? dir : dir + kSeparator + name);
  if (joined.empty()) return "";
  std::string clean = toUtf8(fromUtf8(joined).lexically_normal());
  // A trailing separator goes, except where it is the root ("/", "C:\").
  while (clean.size() > 1 && isSeparator(clean.back()) &&
         !(clean.size() == 3 && clean[1] == ':'))
    clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string resolvePath(const std::string& base, const std::string& path) {
  if (path.empty()) return path;
#ifdef _WIN32
  // A UNC path (\\server\share\...) is absolute, and std::filesystem here
  // does not read its server as a root name: it stays as it is.
  if (path.size() > 1 && isSeparator(path[0]) && isSeparator(path[1])) return path;
#endif
  return joinPath(toUtf8(fromUtf8(base) / fromUtf8(path)), "");
}

std::string currentDirectory() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? "" : toUtf8(here);
}

}  // namespace garrowin::platform
