// The log reply as it is served. The page polls an unchanged log far more
// often than the log changes, so the last rendering is kept and shared
// while the log's version stays the same. A rendering asked for a second
// time also gets a memory file, which the server may send from without
// copying (platform/memory_file.h, http::sendsCopy); one served only once,
// as while the log is changing fast, is not worth the file.
//
// One cache belongs to one router (buildRouter makes it); any number of
// connection threads may call handle() at once. Its lock is a leaf: nothing
// else is taken while it is held.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "http/message.h"
#include "platform/memory_file.h"
#include "platform/mutex.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

class LogsReplyCache {
 public:
  // The log reply (renderLogs), from the cache when the log is unchanged.
  void handle(GUI& gui, const http::Request& req, http::Response& res) GW_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::shared_ptr<const std::string> reply_ GW_GUARDED_BY(mu_);
  std::uint64_t version_ GW_GUARDED_BY(mu_) = 0;
  std::shared_ptr<const platform::MemoryFile> file_ GW_GUARDED_BY(mu_);  // reply_'s bytes, or null
  bool fileTried_ GW_GUARDED_BY(mu_) = false;                            // for reply_
};

}  // namespace garrowin::api
