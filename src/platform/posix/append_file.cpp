#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace garrowin::platform {
namespace {

Status failure(int err) {
  return Status::error(err == ENOENT ? Status::Code::NotFound : Status::Code::Failed, std::strerror(err), err);
}

// Device and inode stay with a file through a rename, so comparing two identities shows whether a
// path still leads to the opened file.
FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Status AppendFile::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  handle_ = fd;
  sizeAtOpen_ = static_cast<std::uint64_t>(st.st_size);
  regular_ = S_ISREG(st.st_mode);
  identity_ = identityOf(st);
  return {};
}

bool AppendFile::isOpen() const { return handle_ >= 0; }

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

IoResult AppendFile::write(const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(static_cast<int>(handle_), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {IoOutcome::Error, written, failure(errno)};
    }
    if (n == 0) return {IoOutcome::Error, written, failure(EIO)};
    written += static_cast<std::size_t>(n);
  }
  return {IoOutcome::Data, written, {}};
}

// O_APPEND makes the next write land at the new end.
Status AppendFile::truncate(std::uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) return failure(errno);
  return {};
}

Result<FileIdentity> identifyPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failure(errno);
  return identityOf(st);
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(errno);
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure(errno);
  return {};
}

void releaseForRename(AppendFile&) {}

}  // namespace garrowin::platform
