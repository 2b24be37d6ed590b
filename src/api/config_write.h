// The one way the configuration file is replaced through the API, shared by
// the save and the restore.
#pragma once
#include <string>

#include "api/handlers.h"
#include "http/message.h"
#include "manager/config_history.h"
#include "platform/status.h"

namespace garrowin::api {

// Under the process-wide save lock: checks `req`'s If-Match (when sent)
// against the file, replaces the file with `content` atomically, and records
// the version as `source`. Ok with the new ETag set on `res`; Conflict when
// the tag is stale, else the failed read's or write's Status. The version
// is the request's account's, with `note`; the history's files are written
// before it returns, and a failure there does not fail the write.
Status writeConfig(const ConfigFile& config, const http::Request& req, http::Response& res, const std::string& content,
                   ConfigHistory::Source source, const std::string& note);

// Why `note` is refused (400), or ok: at most ConfigHistory::kMaxNoteCharacters.
Status checkNote(const std::string& note);

// The error reply for a write that failed: 412 for a stale tag, 500 else.
void writeConfigError(http::Response& res, const Status& failed);

}  // namespace garrowin::api
