// auth.hpp: the panel's login state: sessions (a random token in the browser's cookie, its
// hash in the store), one-time tickets minted inside the service, and the failed-login
// limiter. Also which open WebSockets belong to which session, so ending a session can end
// its sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "daemon/http/message.hpp"
#include "store/store.hpp"

namespace yw::daemon::auth {

// 32 random bytes as URL-safe base64 without padding (43 characters).
std::string random_token();
// Lower-case hex SHA-256 of the token's text: all the store ever sees of it.
std::string token_hash(std::string_view token);

// The WebSockets open under each login session; closing runs the sockets' own close.
class SessionSockets {
 public:
  using Id = std::uint64_t;
  Id add(std::string token_hash, std::function<void()> close);
  void remove(Id id);
  // Runs (outside the lock) the close of every socket of that session.
  void close_session(std::string_view token_hash);
  void close_all();
  std::size_t count(std::string_view token_hash) const;

 private:
  struct Entry {
    std::string token_hash;
    std::function<void()> close;
  };
  mutable std::mutex lock_;
  Id next_ = 1;
  std::map<Id, Entry> open_;
};

struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> wall_ms;  // defaults to the system clock
};

class Auth {
 public:
  static constexpr std::uint32_t kAddressLimit = 5;
  static constexpr std::chrono::seconds kAddressWindow{900};
  static constexpr std::uint32_t kGlobalLimit = 20;
  static constexpr std::chrono::seconds kGlobalWindow{60};
  static constexpr std::chrono::seconds kTicketLife{60};

  // `session_days` 0 counts as 1.
  Auth(store::Store store, std::uint32_t session_days, Clocks clocks = {});

  std::chrono::seconds lifetime() const { return lifetime_; }
  const store::Store& store() const { return store_; }
  SessionSockets& sockets() { return *sockets_; }

  Result<std::string> create_session(std::string_view client_address, const std::optional<std::string>& user_agent);
  // Valid when the request's cookie names a live session; a valid check extends it.
  bool touch_session(const http::Request& request);
  // Whether the session of `token` is still live, without extending it.
  bool session_live(std::string_view token) const;
  // Deletes the session and closes its sockets. Store errors are ignored.
  void delete_session(std::string_view token);

  // Tickets are minted only here, by the service's own launcher and `open` command.
  std::string mint_ticket();
  struct Refused {};
  std::variant<std::string, Refused, Error> redeem_ticket(std::string_view ticket, std::string_view client_address,
                                                          const std::optional<std::string>& user_agent);

  // The wait this address still has before it may try, or none.
  std::optional<std::chrono::duration<double>> retry_after(std::string_view client_address);
  void record_failure(std::string_view client_address);

  // The safe form of a login attempt: checks the wait and, when none is due, holds a place
  // for the attempt under the same lock, so parallel guesses cannot all pass the check before
  // any is counted. Each reserved attempt ends with exactly one of the three calls below; only
  // a wrong password counts as a failure, from the moment it is known, so a right one never
  // opens a window.
  std::optional<std::chrono::duration<double>> reserve_attempt(std::string_view client_address);
  void attempt_failed(std::string_view client_address);
  void attempt_succeeded(std::string_view client_address);
  // The password was never checked (no password set, a store error).
  void attempt_unchecked(std::string_view client_address);

 private:
  struct PanelTicket {
    std::string token;
    std::chrono::steady_clock::time_point expires;
  };
  struct Failures {
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point first_failure;
  };
  struct LoginLimiter {
    std::unordered_map<std::string, Failures> per_address;
    std::uint32_t global_failures = 0;
    std::optional<std::chrono::steady_clock::time_point> global_window_start;
    // Reserved attempts whose password is still being checked, counted as if they failed.
    std::unordered_map<std::string, std::uint32_t> pending_per_address;
    std::uint32_t global_pending = 0;
  };

  std::optional<std::chrono::duration<double>> wait_locked(std::string_view client_address);
  void failure_locked(std::string_view client_address);
  void end_pending_locked(std::string_view client_address);
  std::int64_t now_ms() const;

  std::mutex tickets_lock_;
  std::vector<PanelTicket> tickets_;
  std::mutex limiter_lock_;
  LoginLimiter limiter_;
  store::Store store_;
  std::chrono::seconds lifetime_;
  Clocks clocks_;
  std::shared_ptr<SessionSockets> sockets_ = std::make_shared<SessionSockets>();
};

}  // namespace yw::daemon::auth
