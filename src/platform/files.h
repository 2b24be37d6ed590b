// File system facilities the manager needs. Failures come back as values
// whose text is the system's own description, prefixed with the operation
// and the path ("open /x/config.yaml: Permission denied").
#pragma once
#include <string>
#include <vector>

#include "platform/status.h"

namespace garrowin::platform {

// Full path of the running executable; empty when the system cannot tell.
std::string executablePath();

// The directory part of `path`, cleaned; "." when `path` has no directory.
std::string dirName(const std::string& path);

// `dir` and `name` joined with the path separator and cleaned
// ("a//b/../c" becomes "a/c"). An empty `dir` gives `name` alone.
std::string joinPath(const std::string& dir, const std::string& name);

// `path` read from `base`, cleaned: as it is when absolute, else joined to
// `base` (on Windows "\\x" keeps `base`'s drive, and "D:x" is not joined).
std::string resolvePath(const std::string& base, const std::string& path);

// The process's working directory; empty when the system cannot tell.
std::string currentDirectory();

enum class FileState { Exists, Missing, Unknown };

// Whether `path` exists. Unknown means the query failed for another reason
// than "does not exist" (callers treat that as present).
FileState queryFile(const std::string& path);

// The whole content. NotFound: the file (or a directory on the way) does
// not exist. The message is "open <path>: <message>" or "read <path>: <message>".
Result<std::string> readWholeFile(const std::string& path);

// Replaces the file's content with `content` so that a reader or a crash
// sees either the old or the new text, never a mix:
// - a symlink is followed and its target replaced, but only a regular file
//   (or a missing one) is ever written: any other target (a device, a pipe)
//   is refused with "open <path>: not a regular file";
// - an existing file keeps its permission bits and, where allowed, its
//   owner; a file the caller may not write is refused before anything changes;
// - a new file gets mode 0600;
// - the data and then the directory are flushed to disk;
// - only where no temporary file can be made beside it, the file is written
//   in place: the new length is reserved first (a full disk fails there,
//   leaving the file as it was), then the new bytes overwrite the old from
//   the start, and only then is the file cut to the new length.
// The failure's message is "<op> <path>: <message>".
Status replaceFileContent(const std::string& path, const std::string& content);

// A file of the manager's own records (the configuration's history), put in
// place whole or not at all: `content` goes into a temporary file beside
// `path` (mode 0600; on Windows the folder's permissions), which is flushed
// and renamed over `path`, and the directory is flushed. Unlike
// replaceFileContent there is no writing in place: a failure (a full disk)
// leaves `path` as it was and no temporary file behind.
Status writeFileAtomically(const std::string& path, const std::string& content);

// Creates the directory `path` (mode 0700; on Windows the parent's
// permissions) unless it exists; an existing one is made 0700 when it is
// not. Ok when it is there afterwards.
Status makePrivateDirectory(const std::string& path);

// The names in the directory `path`, "." and ".." left out, in no order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

}  // namespace garrowin::platform
