// The one way the configuration file is replaced through the API, shared by
// the save and the restore.
#pragma once
#include <string>

#include "http/message.h"
#include "manager/config_history.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

// Under the process-wide save lock: checks `req`'s If-Match (when sent)
// against the file, replaces the file with `content` atomically, and records
// the version as `source`. True with the new ETag set on `res`; false after
// writing the error reply (412 for a stale tag, 500 for a failed read or write).
bool writeConfig(GUI& gui, const http::Request& req, http::Response& res, const std::string& content,
                 ConfigHistory::Source source);

}  // namespace garrowin::api
