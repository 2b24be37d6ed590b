// The checks that keep other web sites out: a page the operator visits can
// make the browser send requests to 127.0.0.1, directly (cross-site) or
// through a name that rebinds to it. Only our own Host and Origin pass.
#pragma once
#include <string_view>

#include "http/message.h"

namespace garrowin::http {

// True when `req` may reach a handler on a listener at 127.0.0.1:`port`:
// the authority is "127.0.0.1:port" or "localhost:port" (that of an
// "http://" absolute-form target, otherwise the Host, which an HTTP/1.0
// request may omit), and a method other than GET or HEAD carries no Origin or one of
// "http://127.0.0.1:port" and "http://localhost:port".
bool fromOwnOrigin(const Request& req, std::string_view port);

}  // namespace garrowin::http
