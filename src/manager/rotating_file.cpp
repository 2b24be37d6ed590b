#include "manager/rotating_file.h"

#include <utility>

namespace garrowin {
namespace {

std::string numbered(const std::string& path, std::uint64_t n) { return path + "." + std::to_string(n); }

bool exists(const std::string& path) {
  // A path that cannot be asked about is taken as there: never overwritten.
  return !platform::identifyPath(path).status().notFound();
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::uint64_t maxSize, std::uint64_t maxOldFiles,
                           std::chrono::milliseconds identityCheckEvery, platform::Clock& clock)
    : path_(std::move(path)),
      maxSize_(maxSize),
      maxOldFiles_(maxOldFiles),
      identityCheckEvery_(identityCheckEvery),
      clock_(clock) {}

Status RotatingFile::open() {
  const Status opened = reopen();
  if (!opened.ok()) return Status::error(opened.code(), path_ + ": " + opened.message(), opened.systemError());
  lastIdentityCheck_ = clock_.now();
  return {};
}

Status RotatingFile::reopen() {
  const Status opened = file_.open(path_);
  if (!opened.ok()) return opened;
  size_ = file_.sizeAtOpen();
  tornLine_ = false;
  return {};
}

void RotatingFile::beginBatch() {
  rotationFailed_ = false;
  if (clock_.now() - lastIdentityCheck_ >= identityCheckEvery_) checkIdentity();
}

void RotatingFile::checkIdentity() {
  lastIdentityCheck_ = clock_.now();
  if (!file_.isOpen()) return;  // the next append opens the path anyway
  const Result<platform::FileIdentity> now = platform::identifyPath(path_);
  // Moved away or replaced: the path gets a new file.
  if (now.status().notFound() || (now.ok() && !(now.value() == file_.identity()))) {
    file_.close();
    (void)reopen();  // a failure is told by the next append, which tries again
  }
}

Status RotatingFile::shiftOldFiles() {
  const std::uint64_t n = maxOldFiles_;
  // Only the run of old files from PATH.1 up to the first gap moves, so a
  // rotation that failed halfway and is tried again deletes nothing twice.
  std::uint64_t gap = 1;
  while (gap <= n && exists(numbered(path_, gap))) ++gap;
  if (gap > n) {
    gap = n;
    if (const Status removed = platform::removeFile(numbered(path_, n)); !removed.ok() && !removed.notFound())
      return Status::failed("delete " + numbered(path_, n) + ": " + removed.message(), removed.systemError());
  }
  for (std::uint64_t i = gap; i > 1; --i) {
    if (const Status moved = platform::renameReplacing(numbered(path_, i - 1), numbered(path_, i)); !moved.ok())
      return Status::failed("rename " + numbered(path_, i - 1) + " to " + numbered(path_, i) + ": " + moved.message(),
                            moved.systemError());
  }
  return {};
}

Status RotatingFile::rotate() {
  Status failed = shiftOldFiles();
  if (failed.ok()) {
    platform::releaseForRename(file_);
    const Status moved =
        maxOldFiles_ == 0 ? platform::removeFile(path_) : platform::renameReplacing(path_, numbered(path_, 1));
    if (!moved.ok())
      failed = Status::failed(
          (maxOldFiles_ == 0 ? "delete " + path_ : "rename " + path_ + " to " + numbered(path_, 1)) + ": " +
              moved.message(),
          moved.systemError());
  }
  if (failed.ok()) {
    // Files beyond the count (a smaller count than the last run's) go too.
    for (std::uint64_t i = maxOldFiles_ + 1; platform::removeFile(numbered(path_, i)).ok(); ++i) {
    }
    file_.close();
    (void)reopen();  // as in checkIdentity()
    return {};
  }
  // The lines stay in the current file; the next line past the size, in a
  // later batch, tries again.
  rotationFailed_ = true;
  if (!file_.isOpen()) (void)reopen();
  return failed;
}

platform::IoResult RotatingFile::append(std::string_view lines) {
  if (!file_.isOpen()) {
    if (Status opened = reopen(); !opened.ok()) return {platform::IoOutcome::Error, 0, std::move(opened)};
  }
  // After a torn line, a line break first (not a line of its own).
  std::string afterTorn;
  const std::size_t lead = tornLine_ ? 1 : 0;
  if (tornLine_) {
    afterTorn.reserve(lines.size() + 1);
    afterTorn += '\n';
    afterTorn += lines;
    lines = afterTorn;
  }
  const std::uint64_t before = size_;
  platform::IoResult wrote = file_.write(lines.data(), lines.size());
  const std::size_t written = wrote.bytes;
  if (wrote.outcome == platform::IoOutcome::Data) {
    size_ += lines.size();
    tornLine_ = false;
    return {platform::IoOutcome::Data, lines.size() - lead, {}};
  }
  // The whole lines that went in stay; a part of one is taken back.
  std::size_t whole = 0;
  if (written > 0) {
    const std::size_t lastBreak = lines.rfind('\n', written - 1);
    whole = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  }
  if (whole < written && !file_.truncate(before + whole).ok()) {
    size_ = before + written;
    tornLine_ = true;
  } else {
    size_ = before + whole;
    tornLine_ = false;
  }
  wrote.bytes = whole > lead ? whole - lead : 0;
  return wrote;
}

}  // namespace garrowin
