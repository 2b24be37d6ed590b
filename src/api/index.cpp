// GET / and every unmatched path: the embedded control panel, with the
// headers that keep other sites from framing it.
#include "api/handlers.h"
#include "web/page.h"

namespace garrowin::api {

void handleIndex(const http::Request&, http::Response& res) {
  res.status = 200;
  res.set("Content-Type", "text/html");
  // No other site may frame the control buttons (clickjacking).
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  res.body.assign(web::indexHtml());
}

}  // namespace garrowin::api
