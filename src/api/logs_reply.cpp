#include "api/logs_reply.h"

#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "manager/gui.h"

namespace garrowin::api {
namespace {

// Large replies (long lines) are not kept: memory matters more there.
constexpr std::size_t kCacheLimit = 1 << 20;

}  // namespace

RenderedLogs renderLogs(const GUI& gui) {
  JsonWriter w;
  std::uint64_t version = 0;
  // Rendered straight from the ring: no copy of the lines, and the reply
  // shows one consistent state of the log.
  gui.readLogs([&](const LogBuffer& logs) {
    version = logs.version();
    std::size_t size = 16;
    logs.forEach([&](const std::string& l) { size += l.size() + 8; });
    w.reserve(size);
    w.beginObject().key("logs").beginArray();
    logs.forEach([&](const std::string& l) { w.value(l); });
  });
  return {w.endArray().endObject().finish(), version};
}

void LogsReplyCache::handle(GUI& gui, const http::Request&, http::Response& res) {
  const std::uint64_t current = gui.logVersion();
  std::shared_ptr<const std::string> cached, again;  // again: the cached rendering, to make a file of
  std::shared_ptr<const platform::MemoryFile> cachedFile;
  {
    // Only the pointers are taken under the lock: every connection asking
    // for an unchanged log passes through here.
    MutexLock lock(mu_);
    if (reply_ && version_ == current) {
      if (fileTried_) {
        cached = reply_;
        cachedFile = file_;
      } else {
        fileTried_ = true;  // one thread makes it; the others send the bytes meanwhile
        again = reply_;
      }
    }
  }
  if (cached) {
    writeJson(res, std::move(cached), std::move(cachedFile));
    return;
  }
  if (again) {
    auto file = platform::MemoryFile::create(*again);
    {
      MutexLock lock(mu_);
      if (reply_ == again) file_ = file;
    }
    writeJson(res, std::move(again), std::move(file));
    return;
  }
  auto [body, version] = renderLogs(gui);
  if (body.size() > kCacheLimit) {
    writeJson(res, std::move(body));
    return;
  }
  auto rendered = std::make_shared<const std::string>(std::move(body));
  {
    MutexLock lock(mu_);
    if (!reply_ || version > version_) {
      reply_ = rendered;
      version_ = version;
      file_.reset();
      fileTried_ = false;
    }
  }
  writeJson(res, std::move(rendered));
}

}  // namespace garrowin::api
