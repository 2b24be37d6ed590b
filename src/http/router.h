// Exact-path routes plus one fallback for every other path. The method plays
// no part in routing; handlers check it themselves.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace garrowin::http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // `pattern` "/" registers the fallback; any other pattern ending in "/"
  // matches every path below it ("/a/" matches "/a/1", not "/a/" itself),
  // and the rest match only their own path exactly. An exact match wins,
  // then the longest prefix.
  void handle(std::string pattern, Handler handler);

  // Decodes and cleans the path; an unclean path gets 301 to the clean one
  // (query kept), an undecodable one 400. Otherwise calls the matching handler.
  void dispatch(Request& req, Response& res) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  Handler fallback_;
};

}  // namespace garrowin::http
