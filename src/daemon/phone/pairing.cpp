/*
 * Pairs a phone with the computer by a short-lived code and the owner's yes or no. The owner opens
 * a code with offer; pair_hello passes a phone's request to judge, which checks limits and code
 * and records the waiting phone, then sleeps until answer, the phone's end or the time window
 * wakes it. After a yes the caller gets a finish function that stores the device. lock_ guards the
 * offer, the failure counts and the waiting phone, hooks_lock_ the two callbacks, Waiting::lock
 * the answer; where lock_ and Waiting::lock are held together, lock_ is taken first.
 */
#include "daemon/phone/pairing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "daemon/phone/link.hpp"
#include "p2p/crypto.hpp"
#include "p2p/links.hpp"
#include "p2p/qr.hpp"
#include "store/device_link.hpp"

namespace yw::daemon::phone {

namespace asio = boost::asio;
using protocol::HelloRejectReason;
using protocol::PendingDevice;

struct Pairing::Signal {
  explicit Signal(const asio::any_io_executor& executor) : channel(executor, 8) {}
  // A wake carries no news, it only makes the waiter look at its flags again. So a send dropped
  // because eight wakes are already queued loses nothing.
  void wake() { channel.try_send(boost::system::error_code()); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

constexpr std::string_view kPairingTarget = "yarro_wells::p2p";
constexpr std::string_view kNumberLabel = "yarrowells-pairing-confirmation-v1";

// Whatever the first difference, so the time says nothing of a guess.
bool same_code(std::string_view typed, std::string_view code) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // before it runs.
  return typed.size() == code.size() && CRYPTO_memcmp(typed.data(), code.data(), code.size()) == 0;
}

}  // namespace

Task<PairOutcome> NoOpenOffers::pair_hello(PairRequest, PairingWire&) {
  co_return PairOutcome(HelloRejectReason::kBadCode);
}

std::string confirmation_number(std::span<const std::uint8_t, 32> computer_id, std::string_view phone_id,
                                std::string_view code) {
  // Both screens must hash the same bytes in this order: label, computer id, phone id, code. The
  // code must be in its normalized form, as judge passes it.
  std::vector<std::uint8_t> input(kNumberLabel.begin(), kNumberLabel.end());
  input.insert(input.end(), computer_id.begin(), computer_id.end());
  input.insert(input.end(), phone_id.begin(), phone_id.end());
  input.insert(input.end(), code.begin(), code.end());
  const auto digest = p2p::sha256(input);
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // The first four digest bytes, read big-endian, are cut to four digits and padded: 00 00 27 17
  // is 10007, which gives "0007".
  return fmt::format("{:04}", first % 10'000);
}

Pairing::Pairing(PairingOptions options) : options_(std::move(options)) {}

void Pairing::set_announce(std::function<void(std::optional<PendingDevice>)> announce) {
  std::lock_guard hold(hooks_lock_);
  announce_ = std::move(announce);
}

void Pairing::set_on_waiting(std::function<void(const PendingDevice&)> on_waiting) {
  std::lock_guard hold(hooks_lock_);
  on_waiting_ = std::move(on_waiting);
}

void Pairing::announce() const {
  std::function<void(std::optional<PendingDevice>)> announce;
  {
    std::lock_guard hold(hooks_lock_);
    // Copied under the lock but called after it is released, so a hook may itself set a hook
    // without a deadlock.
    announce = announce_;
  }
  if (announce) announce(pending());
}

void Pairing::renew_code(std::int64_t now) {
  // Drawn again until it differs from the last code, so a renewal always makes the old code
  // useless. The caller holds lock_.
  std::string code = p2p::new_code();
  while (code == code_) code = p2p::new_code();
  code_ = std::move(code);
  expires_at_ = now + options_.limits.offer_life;
  wrong_codes_ = 0;
}

Task<Result<protocol::PairingOfferInfo>> Pairing::offer(bool refresh, bool setup) {
  bool none_paired = false;
  if (setup) {
    auto rows = options_.store.list_devices();
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    none_paired = rows->empty();
  }
  protocol::PairingOfferInfo info{.computer_name = options_.computer_name};
  std::string code;
  {
    std::lock_guard hold(lock_);
    const std::int64_t now = options_.clock();
    // A waiting phone blocks every renewal. expires_at_ starts at 0, so the first setup call
    // without paired devices opens an offer, while a plain read leaves it closed.
    if (!waiting_ && (refresh || (setup && none_paired && now >= expires_at_))) renew_code(now);
    if (waiting_ || now >= expires_at_) {
      info.closed = true;
      if (waiting_) info.pending = waiting_->device;
      co_return info;
    }
    // Code and expiry are copied together under the lock, because the wait for the address below
    // suspends the coroutine and must not hold a mutex.
    code = code_;
    info.expires_at = expires_at_;
  }
  auto address = co_await options_.address(options_.limits.endpoint_wait);
  info.uri = p2p::pairing_uri(code, options_.computer_name, address);
  auto svg = p2p::pairing_qr_svg(info.uri);
  if (!svg) co_return std::unexpected(std::move(svg.error()));
  info.qr_svg = std::move(*svg);
  info.code = p2p::display_code(code);
  co_return info;
}

std::optional<PendingDevice> Pairing::pending() const {
  std::lock_guard hold(lock_);
  if (!waiting_) return std::nullopt;
  return waiting_->device;
}

Pairing::Judged Pairing::judge(const PairRequest& request) {
  const PairingLimits& limits = options_.limits;
  std::lock_guard hold(lock_);
  const std::int64_t now = options_.clock();
  // Each new failure moves `until` forward, so a phone's count is dropped only after a full
  // failure_life without another counted failure.
  std::erase_if(failures_, [&](const auto& entry) { return entry.second.until <= now; });
  // The limits come before the code, so a blocked phone is refused even with the right one. These
  // refusals are not counted and therefore do not lengthen the block.
  if (auto found = failures_.find(request.device_id); found != failures_.end() && found->second.count >= limits.phone_failures)
    return HelloRejectReason::kRateLimited;
  std::uint64_t all = 0;
  for (const auto& [id, failure] : failures_) all += failure.count;
  if (all >= limits.all_failures) return HelloRejectReason::kRateLimited;
  // Closed, expired and occupied offers give the same answer as a wrong code, and add nothing to
  // the counts.
  if (now >= expires_at_ || waiting_) return HelloRejectReason::kBadCode;

  if (!same_code(p2p::normalize_code(request.code), code_)) {
    Failure& failure = failures_[request.device_id];
    failure.count += 1;
    failure.until = now + limits.failure_life;
    // wrong_codes_ counts over all phones for one offer; at the limit the offer closes, and
    // renew_code starts again from 0.
    if (++wrong_codes_ == limits.wrong_codes) expires_at_ = 0;
    return HelloRejectReason::kBadCode;
  }
  expires_at_ = 0;  // an offer admits one phone
  failures_.erase(request.device_id);

  auto waiting = std::make_shared<Waiting>();
  waiting->device = PendingDevice{
      .id = uuid::v7(),
      .device_id = request.device_id,
      .name = clean_device_name(request.device_name),
      .platform = clean_device_name(request.platform),
      .number = request.confirm ? std::optional(confirmation_number(options_.computer_id, request.device_id, code_))
                                : std::nullopt,
      .expires_at = now + limits.answer_window,
  };
  // The row is written before waiting_ is set. If the write fails, no phone waits, and the offer
  // stays closed because expires_at_ is already 0.
  if (auto stored = store::insert_pending_device(options_.store, waiting->device, options_.clock()); !stored)
    return PairingFailed{fail("cannot record the waiting phone", std::move(stored.error())).error()};
  waiting_ = waiting;
  answered_ = false;
  return waiting;
}

Result<void> Pairing::answer(std::string_view id, bool accept) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard hold(lock_);
    if (!waiting_ || waiting_->device.id != id || options_.clock() >= waiting_->device.expires_at)
      return fail("no pending phone with that id");
    if (answered_) return fail("this request was already answered");
    // Taken before the receiver is checked, so an answer that finds the phone gone is used up as
    // well.
    answered_ = true;
    std::lock_guard answer(waiting_->lock);
    // Under this lock either the answer is stored before pair_hello ends its wait, or the owner is
    // told that the phone has left.
    if (waiting_->receiver_gone) return fail("the phone is no longer waiting");
    waiting_->accepted = accept;
    // Null while pair_hello has not set it yet. The answer is not lost then, since the wait loop
    // reads `accepted` before it first sleeps.
    signal = waiting_->signal;
  }
  if (signal) signal->wake();
  return {};
}

void Pairing::clear(std::string_view id) {
  {
    std::lock_guard hold(lock_);
    (void)store::delete_pending_device(options_.store, id);
    // The id is compared so that a late clean-up cannot remove a newer waiting phone. The
    // announcement follows after the lock is released, because pending() takes lock_ again.
    if (waiting_ && waiting_->device.id == id) waiting_.reset();
  }
  announce();
}

Result<void> Pairing::finish(const PendingDevice& pending, bool proof_required) {
  const std::int64_t now = options_.clock();
  // The deadline is checked again here, since setting up the link takes time after the owner's
  // yes.
  if (now >= pending.expires_at) return fail("owner approval expired");
  auto paired = store::pair_device(options_.store, pending.device_id, pending.name, pending.platform, now, proof_required);
  if (!paired) return std::unexpected(std::move(paired.error()));
  if (!*paired) return fail("paired device requires stream proof");
  options_.store.audit(pending.device_id, "device.paired", pending.name);
  return {};
}

Task<PairOutcome> Pairing::pair_hello(PairRequest request, PairingWire& wire) {
  auto judged = judge(request);
  if (auto* reason = std::get_if<HelloRejectReason>(&judged)) co_return *reason;
  if (auto* failed = std::get_if<PairingFailed>(&judged)) {
    log::warn(kPairingTarget, failed->error.full());
    co_return std::move(*failed);
  }
  std::shared_ptr<Waiting> waiting = std::get<std::shared_ptr<Waiting>>(judged);
  const PendingDevice device = waiting->device;
  announce();
  {
    std::function<void(const PendingDevice&)> on_waiting;
    {
      std::lock_guard hold(hooks_lock_);
      on_waiting = on_waiting_;
    }
    if (on_waiting) on_waiting(device);
  }

  auto executor = co_await asio::this_coro::executor;
  auto signal = std::make_shared<Signal>(executor);
  {
    std::lock_guard hold(waiting->lock);
    waiting->signal = signal;
  }
  // The owner may take longer than the connection's idle limit; the phone sends nothing meanwhile.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  wire.keep_alive(stop);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // The callback may run after this coroutine has ended, so it shares ownership of the flag and
  // the signal and refers to no local.
  wire.on_closed([signal, gone] {
    *gone = true;
    signal->wake();
  });
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer window(executor, std::chrono::milliseconds(options_.limits.answer_window));
  window.async_wait([signal, timed_out](boost::system::error_code ec) {
    // Cancelling the timer also runs this handler, with an error code; only a real expiry may
    // count as a time-out.
    if (ec) return;
    *timed_out = true;
    signal->wake();
  });

  bool accepted = false;
  bool waited = true;
  if (request.confirm) {
    auto sending = wire.send_pending(device.number);
    // If the pending reply cannot be written, the loop is skipped and the phone counts as not
    // accepted.
    waited = static_cast<bool>(co_await std::move(sending));
  }
  while (waited) {
    // Flags are read before each sleep, so a wake that came earlier is not missed. The phone's end
    // goes before an answer, and an answer before the time-out.
    if (*gone) break;
    {
      std::lock_guard hold(waiting->lock);
      if (waiting->accepted) {
        accepted = *waiting->accepted;
        break;
      }
    }
    if (*timed_out) break;
    (void)co_await signal->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  {
    std::lock_guard hold(waiting->lock);
    // From here on answer() refuses, so the owner is not told that a yes was taken which no one
    // would read.
    waiting->receiver_gone = true;
  }
  window.cancel();
  *stop = true;
  clear(device.id);
  // Refusal, time-out and a lost phone all end as kBadCode, so the reply does not tell which one
  // it was.
  if (!accepted || *gone || options_.clock() >= device.expires_at) co_return HelloRejectReason::kBadCode;
  // Nothing is in the device table yet; that happens when the caller runs `finish`. The captured
  // `self` keeps the pairing alive until then, which requires that a shared_ptr owns it.
  co_return AcceptedPairing{
      .device_id = device.device_id,
      .device_name = device.name,
      .finish = [self = shared_from_this(), device](bool proof_required) { return self->finish(device, proof_required); }};
}

}  // namespace yw::daemon::phone
