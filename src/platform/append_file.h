// A file that lines are appended to, and the few path operations its
// rotation needs. Failures carry the system's own description alone ("No
// space left on device"), because the caller names the file in its own
// words; the code and the system's error number are set as everywhere.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/io_outcome.h"
#include "platform/status.h"

namespace garrowin::platform {

// Which file a path or an open file is: device and inode on POSIX, volume
// serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for writing at its end, creating it when missing: mode
  // 0600 on POSIX (the lines may hold secrets), the folder's permissions on
  // Windows. An existing file is never cut. Closes what was open first.
  Status open(const std::string& path);
  bool isOpen() const;
  void close();

  // What the file was when it was opened: its size, whether it is a regular
  // file (a device or a pipe is never rotated), and which file it is.
  std::uint64_t sizeAtOpen() const { return sizeAtOpen_; }
  bool regular() const { return regular_; }
  const FileIdentity& identity() const { return identity_; }

  // Writes all of `size` bytes at the end: Data with `bytes` = `size`, or
  // Error with the failure and, in `bytes`, how many went in before it.
  IoResult write(const char* data, std::size_t size);
  // Cuts the file back to `size` bytes (what a failed write left of a line).
  Status truncate(std::uint64_t size);

 private:
  std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t sizeAtOpen_ = 0;
  bool regular_ = true;
  FileIdentity identity_;
};

// The identity of the file at `path` now; NotFound when nothing is there.
Result<FileIdentity> identifyPath(const std::string& path);

// Renames `from` to `to`, replacing a file at `to`; NotFound when `from`
// does not exist.
Status renameReplacing(const std::string& from, const std::string& to);

// Deletes the file at `path`; NotFound when there was none.
Status removeFile(const std::string& path);

// Before an open file's own path is renamed or deleted: closes it where an
// open file cannot be (Windows), so the caller opens the path again after;
// nothing on POSIX, where the open file is written until then.
void releaseForRename(AppendFile& file);

}  // namespace garrowin::platform
