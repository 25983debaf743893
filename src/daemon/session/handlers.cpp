#include "daemon/session/handlers.hpp"

namespace yw::daemon::session {

void Handlers::insert(std::string_view method, ErasedHandler handler) {
  check(!written_.contains(method), "a second handler for one client method");
  auto [at, added] = table_.emplace(std::string(method), std::move(handler));
  check(added, "a second handler for one client method");
}

void Handlers::insert_written(std::string_view method, ErasedWrittenHandler handler) {
  check(!table_.contains(method), "a second handler for one client method");
  auto [at, added] = written_.emplace(std::string(method), std::move(handler));
  check(added, "a second handler for one client method");
}

const ErasedWrittenHandler* Handlers::find_written(std::string_view method) const {
  auto at = written_.find(method);
  return at == written_.end() ? nullptr : &at->second;
}

const ErasedHandler* Handlers::find(std::string_view method) const {
  auto at = table_.find(method);
  return at == table_.end() ? nullptr : &at->second;
}

}  // namespace yw::daemon::session
