// handlers.hpp: the registry of client method handlers, keyed by method name. Each family
// adds its handlers through a function of its own (`add_job_methods(Handlers&, ...)`), so a
// new family never edits a central switch. A method with no handler here is answered
// "unknown method " by the dispatcher, as a name that is no method is.
//
// A handler takes the request's context and its params record by value and returns its
// reply record; the dispatcher writes it as the frame's result (or an empty object, for the
// methods whose reply is one). A failure's message and causes become the error frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/session/context.hpp"
#include "json/value.hpp"
#include "protocol/frames.hpp"
#include "protocol/params.hpp"

namespace yw::daemon::session {

class Held;

// A reply that its handler wrote itself as the whole response frame (with a `ReplyWriter`),
// with the bytes it holds of what replies take together.
struct WrittenReply {
  std::string frame;
  std::shared_ptr<Held> held;
};

// What every registered handler becomes: the params arrive as the Params alternative of
// their method, already read by the dispatcher.
using ErasedHandler = std::function<Task<Result<json::Value>>(const RequestContext&, protocol::Params)>;
// A written reply's failure carries its code itself: a refusal for want of room is "unavailable".
using WrittenOutcome = std::expected<WrittenReply, protocol::RpcError>;
using ErasedWrittenHandler = std::function<Task<WrittenOutcome>(const RequestContext&, protocol::Params)>;

class Handlers {
 public:
  // Registers the handler of `method`, whose params record is `P`:
  //   handlers.add<protocol::ListJobs>("jobs.list",
  //       [state](const RequestContext& ctx, protocol::ListJobs p) -> Task<Result<json::Value>> {...});
  // A second handler for one method is a bug (check fails). Call it from a .cpp that includes
  // <boost/asio/awaitable.hpp>.
  template <class P, class F>
  void add(std::string_view method, F handler) {
    // Generic, so the coroutine type is completed only where a family includes Asio.
    insert(method, [handler = std::move(handler)](const auto& ctx, protocol::Params params) {
      return handler(ctx, std::get<P>(std::move(params)));
    });
  }
  // The same for a handler that writes its reply's frame itself (a large reply, written once).
  template <class P, class F>
  void add_written(std::string_view method, F handler) {
    insert_written(method, [handler = std::move(handler)](const auto& ctx, protocol::Params params) {
      return handler(ctx, std::get<P>(std::move(params)));
    });
  }
  void insert(std::string_view method, ErasedHandler handler);
  void insert_written(std::string_view method, ErasedWrittenHandler handler);

  const ErasedHandler* find(std::string_view method) const;
  const ErasedWrittenHandler* find_written(std::string_view method) const;
  std::size_t size() const { return table_.size() + written_.size(); }

 private:
  std::map<std::string, ErasedHandler, std::less<>> table_;
  std::map<std::string, ErasedWrittenHandler, std::less<>> written_;
};

}  // namespace yw::daemon::session
