/*
 * Answers the health probe and gives 404 for other paths, wrapped as a coroutine for the server.
 */
#include "daemon/http/routes.hpp"

#include <boost/asio/awaitable.hpp>

namespace yw::daemon::http {

namespace {

// Takes the request by value, so it lives in the coroutine's frame until the answer is made.
Task<Response> answer(Request request) { co_return route(request); }

}  // namespace

Response health() { return text_response(200, "ok"); }

Response route(const Request& request) {
  if (request.path() == "/api/health") {
    if (request.method == "GET") return health();
    Response refused = empty_response(405);
    refused.set_header("allow", "GET");
    return refused;
  }
  return empty_response(404);
}

Handler router() { return &answer; }

}  // namespace yw::daemon::http
