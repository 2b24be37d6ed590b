// The checks that keep other web sites out: a page the operator visits can
// make the browser send requests to 127.0.0.1, directly (cross-site) or
// through a name that rebinds to it. Only our own Host and Origin pass.
// Composed around the router by Run, so the HTTP server knows no policy.
#pragma once

#include "http/connection.h"
#include "http/message.h"

namespace garrowin {

// True when `req` may reach a handler on a listener at 127.0.0.1 on its
// serverPort: the authority is "127.0.0.1:port" or "localhost:port" (that of
// an "http://" absolute-form target, otherwise the Host, which an HTTP/1.0
// request may omit), and a method other than GET or HEAD carries no Origin
// or one of "http://127.0.0.1:port" and "http://localhost:port".
bool fromOwnOrigin(const http::Request& req);

// `next`, behind the check: a request that fails it gets 403 "Forbidden".
http::RequestHandler guardRequests(http::RequestHandler next);

}  // namespace garrowin
