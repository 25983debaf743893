/*
 * Finds the reader for a method name and lets it turn the JSON params into the matching
 * alternative of Params. Names, record names and readers sit in parallel tables built at compile
 * time from one index sequence, so position alone ties a method to its record.
 */
#include "protocol/params.hpp"

#include <array>
#include <utility>

namespace yw::protocol {

namespace {

// The order must follow the alternatives of Params: entry 20, `agents.send`, is read as
// alternative 20, SendMessage. A new method goes in at the same position in both lists.
constexpr std::string_view kMethods[] = {
    "share.state",
    "share.invite",
    "share.join",
    "share.verify",
    "share.accept",
    "share.end",
    "share.dismiss",
    "share.extend",
    "share.set_rules",
    "share.log",
    "share.peers",
    "share.peer_update",
    "server.info",
    "server.release_notes",
    "update.get",
    "update.check",
    "client.features",
    "client.journal",
    "agents.list",
    "agents.create",
    "agents.send",
    "agents.unqueue",
    "agents.send_queued_now",
    "agents.interrupt",
    "agents.stop_task",
    "agents.task_output",
    "agents.respond",
    "agents.set_mode",
    "agents.switch_provider",
    "agents.set_model",
    "agents.rename",
    "agents.archive",
    "agents.delete",
    "timeline.subscribe",
    "timeline.unsubscribe",
    "timeline.fetch",
    "providers.list",
    "profile.interests",
    "fs.list_dir",
    "screen.frame",
    "screen.click",
    "screen.type",
    "agents.image",
    "screen.clipboard_get",
    "screen.clipboard_set",
    "fs.search_dirs",
    "system.snapshot",
    "usage.limits",
    "stats.today",
    "jobs.list",
    "jobs.save",
    "jobs.delete",
    "jobs.run_now",
    "jobs.cancel_run",
    "jobs.runs",
    "jobs.preview_schedule",
    "devices.list",
    "sessions.list",
    "sessions.import",
    "auth.challenge",
    "devices.approval_status",
    "devices.register_approval_key",
    "devices.set_role",
    "devices.revoke",
    "away.set",
    "away.end",
    "away.get",
    "away.summary",
    "notify.set_prefs",
    "notify.test",
    "push.live_register",
    "push.live_end",
    "trust.list",
    "trust.add",
    "trust.dismiss",
    "devices.pairing_offer",
    "pairing.open",
    "pairing.pending",
    "pairing.confirm",
    "pairing.refuse",
    "push.register",
    "update.install",
    "trust.remove",
};
// Catches a missing or extra entry, but not two swapped ones, which still compile and would read
// the wrong record.
static_assert(std::size(kMethods) == std::variant_size_v<Params>, "one method per params record");

// The index is a template argument, so the instantiations share one signature and fit in an array
// of Reader pointers.
template <std::size_t I>
Result<Params> read_record(json::Value params) {
  using Record = std::variant_alternative_t<I, Params>;
  auto read = json::read_value<Record>(std::move(params));
  if (!read) return fail("invalid params: " + read.error().text());
  // Built in place: a temporary Params would bring the 83-way destructor into every reader.
  return Result<Params>(std::in_place, std::in_place_index<I>, std::move(*read));
}

using Reader = Result<Params> (*)(json::Value);

template <std::size_t... I>
constexpr std::array<ParamsMethod, sizeof...(I)> make_table(std::index_sequence<I...>) {
  // The record name comes from the JSON description, so it is the same text that type errors
  // print.
  return {{ParamsMethod{kMethods[I], json::Describe<std::variant_alternative_t<I, Params>>::name}...}};
}

template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {{&read_record<I>...}};
}

constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<Params>>{};
constexpr auto kTable = make_table(kIndices);
constexpr auto kReaders = make_readers(kIndices);

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const ParamsMethod> params_methods() { return kTable; }

Result<Params> read_params(std::string_view method, json::Value params) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // The comparison is exact, with no trimming or case folding. `params` is moved only on the
    // match, which returns at once.
    if (kTable[i].method == method) return kReaders[i](std::move(params));
  }
  return fail("unknown method " + std::string(method));
}

}  // namespace yw::protocol
