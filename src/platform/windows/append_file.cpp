#include "platform/append_file.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

Status failure(DWORD err) {
  return Status::error(windows::isMissingError(err) ? Status::Code::NotFound : Status::Code::Failed,
                       windows::systemMessage(err), static_cast<int>(err));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The index arrives as two 32-bit halves; it tells files apart only within one volume, hence the
// serial number beside it.
FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

Status AppendFile::open(const std::string& path) {
  // Closing first means that a failed open leaves the object closed, not on its former file.
  close();
  // Others may read the file, and a log tool may move or delete it while it
  // is open (the identity check then reopens the path). A new file inherits
  // the folder's permissions (no security descriptor of its own).
  HANDLE h = ::CreateFileW(windows::widen(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return failure(err);
  }
  // The members are set only once both calls have succeeded, so the early returns above leave no
  // handle behind.
  handle_ = reinterpret_cast<std::intptr_t>(h);
  sizeAtOpen_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  regular_ = ::GetFileType(h) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  identity_ = identityOf(info);
  return {};
}

bool AppendFile::isOpen() const { return handle_ != -1; }

void AppendFile::close() {
  if (handle_ != -1) ::CloseHandle(asHandle(handle_));
  handle_ = -1;
}

IoResult AppendFile::write(const char* data, std::size_t size) {
  std::size_t written = 0;
  // Only this handle writes the file; its end is where the last write left
  // it, unless the file was cut meanwhile, which the seek follows.
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(asHandle(handle_), zero, nullptr, FILE_END))
    return {IoOutcome::Error, 0, failure(::GetLastError())};
  while (written < size) {
    const std::size_t left = size - written;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(asHandle(handle_), data + written, chunk, &n, nullptr))
      return {IoOutcome::Error, written, failure(::GetLastError())};
    if (n == 0) return {IoOutcome::Error, written, failure(ERROR_WRITE_FAULT)};
    written += n;
  }
  return {IoOutcome::Data, written, {}};
}

Status AppendFile::truncate(std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the file pointer, so the seek must come first. The pointer then stays at
  // the new end.
  if (!::SetFilePointerEx(asHandle(handle_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(asHandle(handle_)))
    return failure(::GetLastError());
  return {};
}

Result<FileIdentity> identifyPath(const std::string& path) {
  HANDLE h = ::CreateFileW(windows::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure(::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  const bool got = ::GetFileInformationByHandle(h, &info);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!got) return failure(err);
  return identityOf(info);
}

Status renameReplacing(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move of a file to another volume fails instead of becoming a
  // copy.
  if (!::MoveFileExW(windows::widen(from).c_str(), windows::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return failure(::GetLastError());
  return {};
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(windows::widen(path).c_str())) return failure(::GetLastError());
  return {};
}

void releaseForRename(AppendFile& file) { file.close(); }

}  // namespace garrowin::platform
