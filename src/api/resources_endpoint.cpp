// GET /api/resources: the CPU and memory of the server's process group, now
// and over the last 10 minutes.
#include <string>

#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {
namespace {

// Serves both the current reading and the history; only the current one carries cpu_seconds.
// fixed() drops trailing zeros, so 12.50 seconds is written as 12.5.
void writeSample(JsonWriter& w, const ResourceSample& s, bool withCpuSeconds) {
  w.beginObject().key("at").value(s.at);
  if (withCpuSeconds) w.key("cpu_seconds").fixed(s.cpuSeconds, 2);
  w.key("cpu_percent").fixed(s.cpuPercent, 1)
      .key("memory_bytes").value(static_cast<std::int64_t>(s.memoryBytes))
      .key("processes").value(s.processes)
      .endObject();
}

}  // namespace

std::string renderResources(const ResourceHistory& h) {
  JsonWriter w;
  // A size estimate to avoid regrowing the string: 10 samples reserve 128 + 800 = 928 bytes. A
  // longer reply still fits, as the string grows.
  w.reserve(128 + h.samples.size() * 80);
  w.beginObject()
      .key("sampling").value(h.sampling)
      .key("launch").value(static_cast<std::int64_t>(h.launch))
      .key("interval_seconds").value(static_cast<std::int64_t>(ResourceMonitor::kInterval.count()))
      .key("capacity").value(static_cast<std::int64_t>(ResourceMonitor::kCapacity));
  w.key("current");
  if (h.samples.empty()) {
    // Without samples the key stays in the reply as null, and history is an empty array.
    w.null();
  } else {
    writeSample(w, h.samples.back(), true);
  }
  w.key("history").beginArray();
  // The newest sample appears twice, as current and as the last history entry.
  for (const ResourceSample& s : h.samples) writeSample(w, s, false);
  w.endArray();
  return w.endObject().finish();
}

void handleResources(Supervisor& supervisor, const http::Request& req, http::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    http::writeError(res, 405, "Method not allowed");
    res.set("Allow", "GET, HEAD");
    return;
  }
  writeJson(res, renderResources(supervisor.resources()));
}

}  // namespace garrowin::api
