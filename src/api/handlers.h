// The HTTP handlers, each on what it reads: the record, the supervisor, the
// configuration's file and history, the log.
#pragma once
#include <cstdint>
#include <string>

#include "http/message.h"
#include "manager/status_record.h"

namespace garrowin {
struct GUI;
class ConfigHistory;
class LogSink;
class Supervisor;
struct ResourceHistory;
}

namespace garrowin::api {

// The pid comes from the supervisor, which makes the reply wait while a
// start or stop procedure runs.
void handleStatus(GUI& gui, Supervisor& supervisor, const http::Request& req, http::Response& res);
// The control endpoints: POST only; the supervisor checks, logs and hands
// the work to a background task.
void handleStart(Supervisor& supervisor, const http::Request& req, http::Response& res);
void handleStop(Supervisor& supervisor, const http::Request& req, http::Response& res);
void handleRestart(Supervisor& supervisor, const http::Request& req, http::Response& res);

// What the configuration endpoints work on: the file at `path`, its history,
// and the log their saves and restores are told in. Each outlives the routes.
struct ConfigFile {
  const std::string& path;
  ConfigHistory& history;
  LogSink& log;
};

void handleConfig(const ConfigFile& config, const http::Request& req, http::Response& res);
void handleConfigSave(const ConfigFile& config, const http::Request& req, http::Response& res);
void handleIndex(const http::Request& req, http::Response& res);
// POST only: the save body's text checked with a YAML parser; writes nothing.
void handleConfigCheck(const http::Request& req, http::Response& res);

// GET /api/config/history: the configuration versions held, the last good
// one and a failure after a change; GET /api/config/history/N: one version's
// text (404 when not held).
void handleConfigHistory(ConfigHistory& history, const http::Request& req, http::Response& res);
// POST {"id":N}: writes version N back through the save path (If-Match
// honoured) and records it as restored.
void handleConfigRestore(const ConfigFile& config, const http::Request& req, http::Response& res);

// GET: the keep-running switch, the restarts, the last launch and exit;
// POST {"keep_running":BOOL} sets the switch, tells `log` of a change, and
// replies the same.
void handleSupervision(LogSink& log, Supervisor& supervisor, const http::Request& req, http::Response& res);

// GET: the CPU and memory of the server's group, the current sample and the
// samples of the last 10 minutes (the newest launch's, kept after its end).
void handleResources(Supervisor& supervisor, const http::Request& req, http::Response& res);
// The JSON of GET /api/status with these values (the handler waits for the
// pid; an event stream takes the one shown without waiting).
std::string renderStatus(const GUI& gui, ServiceStatus status, int pid, bool devMode);
// The JSON of GET /api/supervision as the policy is now.
std::string renderSupervision(Supervisor& supervisor);

// The log reply's body and the log version it shows, read together.
struct RenderedLogs {
  std::string body;
  std::uint64_t version = 0;
};
RenderedLogs renderLogs(const GUI& gui);
// The resources reply's body.
std::string renderResources(const ResourceHistory& history);

}  // namespace garrowin::api
