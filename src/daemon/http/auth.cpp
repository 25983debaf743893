/*
 * Holds the panel's login rules: tokens, sessions, one-time tickets, the limit on password guesses
 * and the sockets tied to a session. A ticket is traded for a session through create_session, and
 * a session is known to the store only by its token's hash. Sessions run on the wall clock,
 * because their times are stored; tickets and the limiter live in memory and run on the monotonic
 * clock, which clock changes do not move. Sockets, tickets and limiter each have their own mutex,
 * and no method here holds two at once.
 */
#include "daemon/http/auth.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "daemon/http/request_rules.hpp"

namespace yw::daemon::auth {

namespace {

constexpr std::string_view kAuthTarget = "yarro_wells::http";

using Monotonic = std::chrono::steady_clock::time_point;
using Wait = std::chrono::duration<double>;
// What a refused attempt waits while the attempts that fill the limit are still being checked.
constexpr Wait kPendingWait = std::chrono::seconds(1);

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess matched. "abc" against "abd" leaves 0x63 ^ 0x64 = 7, hence false.
// Different lengths return at once.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

std::string random_token() {
  std::array<std::uint8_t, 32> bytes;
  random_bytes(bytes);
  return encoding::base64url_encode(bytes);
}

// Hashes the characters of the token, not the bytes they encode. There is no salt, so the same
// token gives the same 64 digits and can be looked up by them.
std::string token_hash(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return encoding::hex_encode(digest);
}

SessionSockets::Id SessionSockets::add(std::string hash, std::function<void()> close) {
  std::lock_guard hold(lock_);
  // Ids count up and are not reused, so a late remove() of a closed socket cannot drop another
  // one.
  const Id id = next_++;
  open_.emplace(id, Entry{std::move(hash), std::move(close)});
  return id;
}

void SessionSockets::remove(Id id) {
  std::lock_guard hold(lock_);
  open_.erase(id);
}

// The callbacks are copied and run after the lock is released, because a close that calls remove()
// would otherwise deadlock on the mutex. Entries stay until remove() is called. A socket removed
// between the copy and the call still has its close run, so a close must tolerate that.
void SessionSockets::close_session(std::string_view hash) {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard hold(lock_);
    for (const auto& [id, entry] : open_)
      if (entry.token_hash == hash) closes.push_back(entry.close);
  }
  for (auto& close : closes) close();
}

void SessionSockets::close_all() {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard hold(lock_);
    for (const auto& [id, entry] : open_) closes.push_back(entry.close);
  }
  for (auto& close : closes) close();
}

std::size_t SessionSockets::count(std::string_view hash) const {
  std::lock_guard hold(lock_);
  std::size_t n = 0;
  for (const auto& [id, entry] : open_) n += entry.token_hash == hash;
  return n;
}

Auth::Auth(store::Store store, std::uint32_t session_days, Clocks clocks)
    : store_(std::move(store)),
      lifetime_(std::chrono::seconds(86'400) * std::max<std::uint32_t>(session_days, 1)),
      clocks_(std::move(clocks)) {}

std::int64_t Auth::now_ms() const {
  if (clocks_.wall_ms) return clocks_.wall_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The returned token is the only copy: the store gets its hash, so it cannot be recovered later.
// The login is audited only once the row is in.
Result<std::string> Auth::create_session(std::string_view client_address, const std::optional<std::string>& user_agent) {
  std::string token = random_token();
  const std::int64_t now = now_ms();
  const std::int64_t life_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count();
  auto inserted = store_.insert_auth_session({.token_hash = token_hash(token), .created_at = now, .last_seen_at = now,
                                              .expires_at = now + life_ms, .user_agent = user_agent,
                                              .ip = std::string(client_address)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  store_.audit(client_address, "auth.login", user_agent.value_or(""));
  return token;
}

bool Auth::touch_session(const http::Request& request) {
  auto token = session_token_from_cookie(request);
  if (!token) return false;
  const std::int64_t now = now_ms();
  const std::int64_t life_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count();
  // Moves the expiry to a full lifetime from now. A missing cookie, a session the store did not
  // touch and a store error all end as false.
  auto touched = store_.touch_auth_session(token_hash(*token), now, now + life_ms);
  return touched && *touched;
}

bool Auth::session_live(std::string_view token) const {
  // An update that changes nothing but last_seen_at would extend nothing; a plain look is enough.
  auto live = store_.auth_session_live(token_hash(token), now_ms());
  return live && *live;
}

void Auth::delete_session(std::string_view token) {
  const std::string hash = token_hash(token);
  // The logout is answered all the same; the row left behind keeps the session valid until
  // it expires, which the log must tell.
  if (auto deleted = store_.delete_auth_session(hash); !deleted)
    log::error(kAuthTarget, "logout: the session stays valid until it expires: " + deleted.error().full());
  // Comes after the delete, so a client that reconnects as its socket closes finds the session
  // already gone, and runs even when the delete failed.
  sockets_->close_session(hash);
}

std::string Auth::mint_ticket() {
  std::string token = random_token();
  const Monotonic now = clocks_.monotonic();
  std::lock_guard hold(tickets_lock_);
  // Expired tickets are swept at each mint, so unused ones do not pile up.
  std::erase_if(tickets_, [&](const PanelTicket& t) { return t.expires <= now; });
  tickets_.push_back({token, now + kTicketLife});
  return token;
}

std::variant<std::string, Auth::Refused, Error> Auth::redeem_ticket(std::string_view ticket,
                                                                    std::string_view client_address,
                                                                    const std::optional<std::string>& user_agent) {
  const Monotonic now = clocks_.monotonic();
  bool redeemed = false;
  {
    std::lock_guard hold(tickets_lock_);
    // A matching ticket is erased even when it has expired, and under the lock, so of two parallel
    // requests only one can redeem it. A ticket minted at 1000 s expires at 1060 s and is refused
    // from exactly then on.
    std::erase_if(tickets_, [&](const PanelTicket& t) {
      if (same_token(t.token, ticket)) {
        redeemed = redeemed || t.expires > now;
        return true;
      }
      return t.expires <= now;
    });
  }
  if (!redeemed) return Refused{};
  // Runs without the ticket lock, as it writes to the store. The ticket is already spent, so after
  // an error here a new one is needed.
  auto token = create_session(client_address, user_agent);
  if (!token) return std::move(token.error());
  return std::move(*token);
}

// The caller must hold limiter_lock_. Expired windows are cleared first, then the global limit is
// checked, then the address's own. Exactly at a window's end the wait is 0 but still a value, so
// the attempt is refused; only a moment later is it let through.
std::optional<Wait> Auth::wait_locked(std::string_view client_address) {
  const Monotonic now = clocks_.monotonic();
  LoginLimiter& l = limiter_;
  if (l.global_window_start && now - *l.global_window_start > kGlobalWindow) {
    l.global_window_start.reset();
    l.global_failures = 0;
  }
  if (l.global_window_start && l.global_failures >= kGlobalLimit)
    return Wait(*l.global_window_start + kGlobalWindow - now);
  // Attempts still being checked count as failures until they are decided, about a second.
  if (l.global_failures + l.global_pending >= kGlobalLimit) return kPendingWait;
  // Entries of addresses that never come back go too, so forged forwarding headers cannot
  // grow the table without bound.
  std::erase_if(l.per_address, [&](const auto& entry) { return now - entry.second.first_failure > kAddressWindow; });
  const std::string address(client_address);
  std::uint32_t failures = 0;
  // The wait runs from the first failure: five failures, the first at 1000 s, seen at 1100 s, give
  // 1000 + 900 - 1100 = 800 s. Below the limit, pending attempts are added: 3 failures and 2
  // pending make 5, so the answer is the short pending wait.
  if (auto at = l.per_address.find(address); at != l.per_address.end()) {
    if (at->second.failures >= kAddressLimit) return Wait(at->second.first_failure + kAddressWindow - now);
    failures = at->second.failures;
  }
  if (auto at = l.pending_per_address.find(address); at != l.pending_per_address.end() && failures + at->second >= kAddressLimit)
    return kPendingWait;
  return std::nullopt;
}

void Auth::failure_locked(std::string_view client_address) {
  const Monotonic now = clocks_.monotonic();
  // try_emplace leaves an existing entry's first_failure alone, so further failures do not prolong
  // the window.
  auto [at, added] = limiter_.per_address.try_emplace(std::string(client_address), Failures{0, now});
  ++at->second.failures;
  if (!limiter_.global_window_start) limiter_.global_window_start = now;
  ++limiter_.global_failures;
}

// Call only for an attempt that was reserved: the global count drops even if the address has no
// pending entry. Entries are erased at zero, so the table holds only addresses with attempts under
// way.
void Auth::end_pending_locked(std::string_view client_address) {
  if (auto at = limiter_.pending_per_address.find(std::string(client_address)); at != limiter_.pending_per_address.end())
    if (--at->second == 0) limiter_.pending_per_address.erase(at);
  if (limiter_.global_pending > 0) --limiter_.global_pending;
}

std::optional<Wait> Auth::retry_after(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  return wait_locked(client_address);
}

void Auth::record_failure(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  failure_locked(client_address);
}

// A returned wait means nothing was reserved, so no closing call may follow. A reserved place has
// no time-out: if its closing call never comes, it counts against the limits for good.
std::optional<Wait> Auth::reserve_attempt(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  if (auto wait = wait_locked(client_address)) return wait;
  ++limiter_.pending_per_address[std::string(client_address)];
  ++limiter_.global_pending;
  return std::nullopt;
}

// Both steps share one lock, so no other attempt slips in between: 4 failures and 1 pending become
// 5 failures with the sum never seen at 4.
void Auth::attempt_failed(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  end_pending_locked(client_address);
  failure_locked(client_address);
}

void Auth::attempt_succeeded(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  end_pending_locked(client_address);
  // Only the address's own failures are forgotten; the global count stays.
  limiter_.per_address.erase(std::string(client_address));
}

void Auth::attempt_unchecked(std::string_view client_address) {
  std::lock_guard hold(limiter_lock_);
  end_pending_locked(client_address);
}

}  // namespace yw::daemon::auth
