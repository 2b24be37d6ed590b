// A manager (GUI record, its routes and a real HTTP server) running in
// this process on an ephemeral port, in a temporary directory.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include "app/run.h"
#include "http/server.h"
#include "manager/gui.h"
#include "support/test_support.h"
#include "support/unprobed_dependencies.h"

namespace testing_support {

class LiveServer {
 public:
  // `options` for the HTTP server; its port is always an ephemeral one.
  explicit LiveServer(garrowin::http::ServerOptions options = {}) {
    options.port = std::string("0");  // not = "0", which GCC 12 at -O3 misreads (-Wrestrict)
    // The record is made with the port the server got; nothing is served
    // before serve(), by which time the routes are in place.
    server = std::make_shared<garrowin::http::Server>(
        options, [this](garrowin::http::Request& req, garrowin::http::Response& res) { handler(req, res); });
    if (!server->listen().ok()) throw std::runtime_error("listen failed");
    port = server->port();
    gui = garrowin::NewGUI(garrowin::GUIOptions{dir.path(), std::to_string(port)});
    parts = std::make_unique<garrowin::SharedParts>(*gui, dir.path());
    supervisor = std::make_unique<garrowin::Supervisor>(unprobedDependencies(*gui, *parts));
    handler = garrowin::buildHandler(*gui, *parts, *supervisor);
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~LiveServer() {
    gui->endStreams();
    server->close();
    serving.join();
    parts->tasks.waitIdle();
  }

  HttpReply get(const std::string& target) { return request(port, "GET", target); }
  HttpReply post(const std::string& target, const std::string& body = "") {
    return request(port, "POST", target, body);
  }

  TempDir dir;
  std::unique_ptr<garrowin::GUI> gui;
  std::unique_ptr<garrowin::SharedParts> parts;  // the assembly's, beside the record
  std::unique_ptr<garrowin::Supervisor> supervisor;
  std::shared_ptr<garrowin::http::Server> server;
  int port = 0;

 private:
  garrowin::http::RequestHandler handler;
  std::thread serving;
};

}  // namespace testing_support
