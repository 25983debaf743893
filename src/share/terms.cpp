/*
 * Computes the digest both sides sign over a session's terms and decides how far its end may move.
 * The digest path caps the grants, then feeds id, keys, rules, levels and end time to one Digest
 * in a fixed order that both sides must share. The extension rule is separate and keeps no state:
 * the caller passes in the clock values.
 */
#include "share/terms.hpp"

#include <array>
#include <limits>

#include "core/encoding.hpp"
#include "p2p/crypto.hpp"

namespace yw::share {

namespace {

using protocol::Level;

Level ask_unless_off(Level l) { return l == Level::kOff ? Level::kOff : Level::kAsk; }

void add_grants(Digest& d, const protocol::Grants& g) {
  // Levels go in as their enum values in this order, so reordering the list or renumbering Level
  // changes the digest.
  const std::array<std::uint8_t, 7> levels = {
      static_cast<std::uint8_t>(g.read),   static_cast<std::uint8_t>(g.edit),
      static_cast<std::uint8_t>(g.command), static_cast<std::uint8_t>(g.git),
      static_cast<std::uint8_t>(g.del),    static_cast<std::uint8_t>(g.network),
      static_cast<std::uint8_t>(g.screen)};
  d.raw(levels);
}

}  // namespace

protocol::Grants cap_grants(const protocol::Grants& g) {
  return protocol::Grants{.read = g.read,
                          .edit = g.edit,
                          .command = ask_unless_off(g.command),
                          .git = ask_unless_off(g.git),
                          .del = ask_unless_off(g.del),
                          .network = ask_unless_off(g.network),
                          .screen = Level::kOff};
}

Bytes32 accept_digest(const Terms& t) {
  Digest d;
  d.label(kAcceptLabel).field(t.session_id);
  d.raw(t.host_key).raw(t.guest_key).raw(t.host_session_key).raw(t.guest_session_key);
  d.u32(t.rules_version).raw(p2p::sha256(encoding::bytes_of(t.rules_text)));
  // Capping here gives the same digest for capped and uncapped grants.
  add_grants(d, cap_grants(t.host_grants));
  add_grants(d, cap_grants(t.guest_grants));
  d.u64(static_cast<std::uint64_t>(t.ends_at));
  return d.finish();
}

Result<std::int64_t> extended_end(const ExtensionClock& c, std::uint32_t minutes) {
  if (!c.ends_at) return fail("no shared deadline");
  if (!c.started_at) return fail("no shared start time");
  if (c.now >= *c.ends_at) return fail("this shared session expired");
  if (minutes < 1 || minutes > 60) return fail("invalid shared extension duration");
  std::int64_t end = 0;
  if (__builtin_add_overflow(*c.ends_at, static_cast<std::int64_t>(minutes) * 60'000, &end)) {
    return fail("invalid shared deadline");
  }
  std::int64_t limit = 0;
  // With a start at 1'000'000 the limit is 87'400'000, and an end equal to it passes. A sum that
  // overflows leaves no limit to exceed.
  if (__builtin_add_overflow(*c.started_at, std::int64_t{86'400'000}, &limit)) {
    limit = std::numeric_limits<std::int64_t>::max();
  }
  if (end > limit) return fail("a shared session can last at most 24 hours");
  return end;
}

}  // namespace yw::share
