/*
 * Builds the sharing manager, runs its background work and hands it incoming connections. The
 * manager lives in a shared pointer; the tick loop and the connection handler hold it weakly, so
 * neither keeps it alive. Background coroutines go into one task group, which ends with the
 * manager. State reaches clients as events published on the hub.
 */
#include "daemon/sharing/internal/shared.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/event.hpp"
#include "share/names.hpp"

namespace yw::daemon::sharing {

// `tasks_` is built from the member `executor_`, since the parameter has been moved from by then;
// `executor_` must stay declared before `tasks_`.
ShareManager::ShareManager(asio::any_io_executor executor, peer::Endpoint endpoint, std::string computer_name,
                           store::Store store, Hub hub, Times times)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      computer_name_(sh::clean_text(computer_name, sh::kComputerNameChars)),
      store_(std::move(store)),
      hub_(std::move(hub)),
      times_(times),
      tasks_(executor_, "sharing") {}

// A destructor cannot await, so it aborts the tasks; `stop` is the way to wait for them.
ShareManager::~ShareManager() { tasks_.abort(); }

Task<void> ShareManager::stop() { co_await tasks_.stop(); }

std::shared_ptr<ShareManager> ShareManager::create(asio::any_io_executor executor, peer::Endpoint endpoint,
                                                   std::string_view computer_name, store::Store store, Hub hub,
                                                   Times times) {
  return std::shared_ptr<ShareManager>(new ShareManager(std::move(executor), std::move(endpoint),
                                                        std::string(computer_name), std::move(store), std::move(hub),
                                                        times));
}

void ShareManager::broadcast(const ShareSession& session) const {
  // Sends the session's whole state, not a difference.
  hub_.publish(protocol::Event(protocol::event::ShareChanged{session.state}));
}

void ShareManager::broadcast_none() const { hub_.publish(protocol::Event(protocol::event::ShareChanged{})); }

Task<void> ShareManager::tick_task(std::weak_ptr<ShareManager> weak, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The locked pointer is gone before the wait below, so a sleeping loop does not delay the
    // manager's destruction. The first tick comes at once.
    if (auto self = weak.lock()) self->tick();
    else co_return;
    // Counted from the end of the tick: with a period of 1000 ms, a tick taking 200 ms puts the
    // starts 1200 ms apart.
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the stop
  }
}

// Needs the shared pointer from `create` to exist already: in the constructor `weak_from_this`
// would still be empty.
void ShareManager::spawn_tasks() {
  auto subscription = hub_.subscribe();
  tasks_.spawn(relay_task(std::move(subscription)));
  std::weak_ptr<ShareManager> weak = weak_from_this();
  const auto period = times_.tick;
  tasks_.spawn(tick_task(weak, period));
}

namespace {

class ShareHandler final : public peer::AlpnHandler {
 public:
  explicit ShareHandler(std::weak_ptr<ShareManager> manager) : manager_(std::move(manager)) {}
  std::string debug() const override { return "ShareManager"; }
  Task<std::expected<void, peer::AcceptError>> handle(peer::Connection connection) override {
    // With the manager gone, the connection is not admitted, and the handler still reports
    // success.
    if (auto manager = manager_.lock()) manager->admit_connection(std::move(connection));
    co_return std::expected<void, peer::AcceptError>{};
  }

 private:
  std::weak_ptr<ShareManager> manager_;
};

}  // namespace

std::shared_ptr<peer::AlpnHandler> ShareManager::alpn_handler() {
  return std::make_shared<ShareHandler>(weak_from_this());
}

}  // namespace yw::daemon::sharing
