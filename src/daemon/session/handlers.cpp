#include "daemon/session/handlers.hpp"

namespace yw::daemon::session {

void Handlers::insert(std::string_view method, ErasedHandler handler) {
  auto [at, added] = table_.emplace(std::string(method), std::move(handler));
  check(added, "a second handler for one client method");
}

const ErasedHandler* Handlers::find(std::string_view method) const {
  auto at = table_.find(method);
  return at == table_.end() ? nullptr : &at->second;
}

}  // namespace yw::daemon::session
