// The HTTP handlers on the GUI record.
#pragma once
#include "http/message.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

void handleStatus(GUI& gui, const http::Request& req, http::Response& res);
void handleLogs(GUI& gui, const http::Request& req, http::Response& res);
void handleStart(GUI& gui, const http::Request& req, http::Response& res);
void handleStop(GUI& gui, const http::Request& req, http::Response& res);
void handleRestart(GUI& gui, const http::Request& req, http::Response& res);
void handleConfig(GUI& gui, const http::Request& req, http::Response& res);
void handleConfigSave(GUI& gui, const http::Request& req, http::Response& res);
void handleIndex(GUI& gui, const http::Request& req, http::Response& res);

}  // namespace garrowin::api
