// The log file on disk: appended to in whole lines, rotated by size into
// PATH.1 (newest) to PATH.N, and opened again at its path when the file
// there was moved away or replaced (logrotate's default). The writer
// thread's alone (before the writer starts, the opening thread's).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/io_outcome.h"
#include "platform/status.h"

namespace garrowin {

class RotatingFile {
 public:
  // Rotates before a line would pass `maxSize` (0: never), keeping
  // `maxOldFiles`; asks whether PATH is still its file at most every
  // `identityCheckEvery` of `clock`.
  RotatingFile(std::string path, std::uint64_t maxSize, std::uint64_t maxOldFiles,
               std::chrono::milliseconds identityCheckEvery, platform::Clock& clock);

  const std::string& path() const { return path_; }

  // Opens the path for appending, creating it (mode 0600) when missing. The
  // failure's message names the path: "/var/log/x.log: Permission denied".
  Status open();

  // Before each batch: the identity check when it is due, and a rotation
  // that failed in the last batch may be tried again.
  void beginBatch();

  // Whether a line of `length` bytes, after `pending` bytes not yet
  // appended, is to go into a new file: rotation happens between lines
  // only, a line longer than the size goes alone into a file of its own, and
  // a device or a pipe is never rotated.
  bool rotationDue(std::uint64_t pending, std::size_t length) const {
    const std::uint64_t ahead = size_ + pending;
    return maxSize_ > 0 && ahead > 0 && ahead + length > maxSize_ && !rotationFailed_ && file_.isOpen() &&
           file_.regular();
  }
  // Moves the file to PATH.1 (the old files up by one, the last deleted) and
  // starts a new one. On a failure the file stays as it was and is not
  // rotated again before the next batch; the message names the file:
  // "rename /x.log.1 to /x.log.2: Permission denied".
  Status rotate();

  // Appends `lines` (each ending in '\n'), opening the path again first when
  // it is closed: Data, or Error with the failure. On a failure, the whole
  // lines that went in stay and a part of one is taken back (if even that
  // fails, the next append starts on a new line); `bytes` says how many
  // bytes of `lines` are in the file.
  platform::IoResult append(std::string_view lines);

  void close() { file_.close(); }

 private:
  Status reopen();
  void checkIdentity();
  Status shiftOldFiles();

  const std::string path_;
  const std::uint64_t maxSize_, maxOldFiles_;
  const std::chrono::milliseconds identityCheckEvery_;
  platform::Clock& clock_;
  platform::AppendFile file_;
  std::uint64_t size_ = 0;
  bool tornLine_ = false;  // a failed append left part of a line in the file
  bool rotationFailed_ = false;  // in this batch
  platform::Clock::TimePoint lastIdentityCheck_{};
};

}  // namespace garrowin
