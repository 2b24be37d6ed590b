#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

using windows::Handle;

// Another program holds the file open without letting it be written.
bool isSharingError(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION; }

Status describe(const char* op, const std::string& path, DWORD err) {
  if (isSharingError(err))
    return Status::failed(std::string(op) + " " + path + ": the file is open in another program (" +
                              windows::systemMessage(err) + ")",
                          static_cast<int>(err));
  return Status::error(windows::isMissingError(err) ? Status::Code::NotFound : Status::Code::Failed,
                       windows::describe(op, path, err), static_cast<int>(err));
}
using windows::widen;

bool writeAll(HANDLE h, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const std::size_t left = content.size() - done;
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h, content.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

Status flushClose(Handle file, const std::string& path) {
  if (!::FlushFileBuffers(file.get())) return describe("sync", path, ::GetLastError());
  if (!::CloseHandle(file.release())) return describe("close", path, ::GetLastError());
  return {};
}

// Written to, flushed and closed.
Status writeFlushClose(Handle file, const std::string& path, const std::string& content) {
  if (!writeAll(file.get(), content)) return describe("write", path, ::GetLastError());
  return flushClose(std::move(file), path);
}

bool setLength(HANDLE h, std::uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
}

// Where no temporary file can be made beside the target, or the target may
// not be replaced because another program holds it open (without
// FILE_SHARE_DELETE, as the C runtime's fopen does), the file is written in
// place. The old text is cut only once the new one is written: the new
// length is reserved first (a full disk fails here, with the old text
// intact), the new bytes overwrite from the start, and only then is the rest
// cut off. The share mode lets the holder go on reading and writing.
Status writeInPlace(const std::string& path, const std::string& content) {
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return describe("open", path, ::GetLastError());
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return Status::failed("open " + path + ": not a regular file");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return describe("open", path, ::GetLastError());
  if (content.size() > static_cast<std::uint64_t>(size.QuadPart) && !setLength(file.get(), content.size()))
    return describe("write", path, ::GetLastError());
  if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !writeAll(file.get(), content))
    return describe("write", path, ::GetLastError());
  if (!setLength(file.get(), content.size())) return describe("truncate", path, ::GetLastError());
  return flushClose(std::move(file), path);
}

std::wstring temporaryNameBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = dirName(path);
  const std::string base = path.substr(path.find_last_of("/\\") == std::string::npos
                                           ? 0
                                           : path.find_last_of("/\\") + 1);
  return widen(joinPath(dir, "." + base + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++)));
}

}  // namespace

std::string executablePath() {
  // Long paths need more than MAX_PATH; the buffer grows until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return windows::narrow(buf);
    }
    if (buf.size() >= 32768 * 2) return "";
    buf.resize(buf.size() * 2);
  }
}

FileState queryFile(const std::string& path) {
  if (::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return FileState::Exists;
  return windows::isMissingError(::GetLastError()) ? FileState::Missing : FileState::Unknown;
}

Result<std::string> readWholeFile(const std::string& path) {
  std::string content;
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return describe("open", path, ::GetLastError());
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return describe("read", path, ::GetLastError());
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

Status replaceFileContent(const std::string& path, const std::string& content) {
  const std::wstring target = widen(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Refuse before anything changes: the rename below would replace a
    // read-only file (or fail on a directory) that the manager could not
    // have written in place.
    if (attributes & FILE_ATTRIBUTE_READONLY) return describe("open", path, ERROR_ACCESS_DENIED);
    Handle probe(::CreateFileW(target.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) return describe("open", path, ::GetLastError());
  }

  const std::wstring temp = temporaryNameBeside(path);
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return writeInPlace(path, content);
  if (Status written = writeFlushClose(std::move(file), path, content); !written.ok()) {
    ::DeleteFileW(temp.c_str());
    return written;
  }
  // WRITE_THROUGH: the call returns once the rename itself is on disk.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    // Windows refuses to replace a file that another process holds open
    // without FILE_SHARE_DELETE (access denied, or a sharing violation);
    // the probe above showed that it may still be written.
    if (err == ERROR_ACCESS_DENIED || isSharingError(err)) return writeInPlace(path, content);
    return describe("rename", path, err);
  }
  return {};
}

Status writeFileAtomically(const std::string& path, const std::string& content) {
  const std::wstring temp = temporaryNameBeside(path);
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return describe("create", path, ::GetLastError());
  if (Status written = writeFlushClose(std::move(file), path, content); !written.ok()) {
    ::DeleteFileW(temp.c_str());
    return written;
  }
  if (!::MoveFileExW(temp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return describe("rename", path, err);
  }
  return {};
}

Status makePrivateDirectory(const std::string& path) {
  if (::CreateDirectoryW(widen(path).c_str(), nullptr)) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return describe("mkdir", path, err);
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return Status::failed("mkdir " + path + ": not a directory");
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widen(joinPath(path, "*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return describe("open", path, ::GetLastError());
  std::vector<std::string> names;
  do {
    const std::string name = windows::narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  const DWORD err = ::GetLastError();
  ::FindClose(search);
  if (err != ERROR_NO_MORE_FILES) return describe("read", path, err);
  return names;
}

}  // namespace garrowin::platform
