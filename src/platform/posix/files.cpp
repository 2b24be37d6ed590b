#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace garrowin::platform {
namespace {

Status describe(const char* op, const std::string& path, int err) {
  return Status::error(err == ENOENT ? Status::Code::NotFound : Status::Code::Failed,
                       std::string(op) + " " + path + ": " + std::strerror(err), err);
}

// Follows symlinks to the file a save must replace; a dangling link yields
// the path of its missing target, so the save creates that target.
std::string resolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) return current;
    std::string target(buf, static_cast<std::size_t>(n));
    current = (!target.empty() && target[0] == '/') ? target : joinPath(dirName(current), target);
  }
  return current;
}

bool writeAllAt(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The last resort when no temporary file can be made beside the target.
// The old text is cut only once the new one is on the disk: the new length
// is reserved first (a full disk fails here, with the file untouched), the
// new bytes overwrite from the start, and only then is the rest cut off.
Status writeInPlace(const std::string& path, const std::string& target, const std::string& content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return describe("open", path, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    return describe(op, path, err);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("open", errno);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::failed("open " + path + ": not a regular file");
  }
  if (!content.empty()) {
    int err = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    if (err != 0) return fail("write", err);
  }
  if (!writeAllAt(fd, content)) return fail("write", errno);
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return fail("truncate", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return describe("close", path, errno);
  return {};
}

}  // namespace

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

FileState queryFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return FileState::Exists;
  return errno == ENOENT ? FileState::Missing : FileState::Unknown;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return describe("open", path, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Status failed = describe("read", path, errno);
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

Status replaceFileContent(const std::string& path, const std::string& content) {
  const std::string target = resolveLinks(path);
  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) {
    // A link to a device or a pipe must never be turned into a plain file.
    return Status::failed("open " + path + ": not a regular file");
  }
  if (exists) {
    // Refuse before anything changes: a save must not replace what the
    // manager could not have written in place (read-only file, directory).
    int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return describe("open", path, errno);
    ::close(probe);
  }

  const std::string dir = dirName(target);
  std::string hidden(1, '.');  // not "." + std::string&&, which GCC 12 misreads (-Wrestrict)
  hidden += target.substr(target.find_last_of('/') + 1);
  hidden += ".tmp-XXXXXX";
  std::string tmpl = joinPath(dir, hidden);
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return writeInPlace(path, target, content);

  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return describe(op, path, err);
  };
  if (exists) {
    // Owner first: fchown may clear set-id bits that fchmod then restores.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) { /* not permitted: keep ours */ }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod");
  } else if (::fchmod(fd, 0600) != 0) {
    return fail("chmod");
  }
  if (!writeAllAt(fd, content)) return fail("write");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return describe("close", path, err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return describe("rename", path, err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the rename itself must survive a crash
    ::close(dfd);
  }
  return {};
}

namespace {

void syncDirectory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Status writeFileAtomically(const std::string& path, const std::string& content) {
  const std::string dir = dirName(path);
  std::string hidden(1, '.');
  hidden += path.substr(path.find_last_of('/') + 1);
  hidden += ".tmp-XXXXXX";
  std::string tmpl = joinPath(dir, hidden);
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return describe("create", path, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return describe(op, path, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  // Reserved first, so that a full disk fails here rather than in a write.
  if (!content.empty()) {
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(content.size()));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) return fail("write", err);
  }
  if (!writeAllAt(fd, content)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return describe("close", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return describe("rename", path, err);
  }
  syncDirectory(dir);
  return {};
}

Status makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    syncDirectory(dirName(path));
    return {};
  }
  if (errno != EEXIST) return describe("mkdir", path, errno);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return describe("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Status::failed("mkdir " + path + ": not a directory");
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return describe("chmod", path, errno);
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return describe("open", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return describe("read", path, err);
  return names;
}

}  // namespace garrowin::platform
