// store.hpp: the handle to "yarro-wells.db", where everything the service remembers lives.
// Copies share one connection behind one lock; every method takes the lock for its own
// statements only and runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/queued_message.hpp"
#include "protocol/timeline_item.hpp"
// The records of the routine, device, push, live, away, trust and sharing queries.
#include "protocol/job.hpp"
#include "store/away.hpp"
#include "store/devices.hpp"
#include "store/live.hpp"
#include "store/push.hpp"
#include "store/share.hpp"
#include "store/trust.hpp"

namespace yw::store {

namespace internal {
struct StoreState;
struct Access;
}  // namespace internal

// The wall clock as signed Unix milliseconds, truncated; 0 before 1970.
std::int64_t now_ms();

// A message waiting for its agent, as listed with the agent.
using QueuedMessage = protocol::QueuedMessage;

// ---- Agents, queued messages, turns, timeline and pending decisions ----

// The message an agent is created with, queued in the same transaction as the agent.
struct FirstMessage {
  std::string id;
  std::string text;
  std::vector<protocol::ImageAttachment> images;
};

// An agent as loaded to run it: the record and the instructions it was created with.
struct StoredAgent {
  protocol::AgentSummary agent;
  std::optional<std::string> instructions;
};

// A queued message as the sending side reads it. `image_count` is what the sender stored;
// `images` is empty when the stored images do not read.
struct QueuedMessageRow {
  QueuedMessage message;
  std::vector<protocol::ImageAttachment> images;
  std::optional<std::string> source;

  bool operator==(const QueuedMessageRow&) const = default;
};

// The finished turns of one local calendar day, all agents together.
struct DayUsage {
  std::string day;  // "%Y-%m-%d"
  std::uint32_t turns = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0;

  bool operator==(const DayUsage&) const = default;
};

// One page of a timeline. Rows whose JSON does not read are left out, so a page may hold
// fewer items than asked even when `more` is set; `cursor` still moves past them: pass it as
// the next page's seq (forward) or pos (backward), so paging always gets further.
struct TimelinePage {
  std::vector<protocol::TimelineItem> items;
  bool more = false;  // more rows matched than the limit
  std::uint64_t cursor = 0;
};

// One page of a timeline's rows as stored, not yet read: every row's JSON text one after the
// other in a buffer of their own (a large page is one block, handed back whole when it goes),
// with the row's pos column. `more` and `cursor` as in TimelinePage.
struct TimelineRows {
  struct Row {
    std::size_t at = 0, size = 0;
    std::int64_t pos = 0;
  };
  std::string bytes;
  std::vector<Row> rows;
  bool more = false;
  std::uint64_t cursor = 0;
  std::string_view json(const Row& row) const { return std::string_view(bytes).substr(row.at, row.size); }
  // The row's item, its pos taken from the column; none when its JSON does not read.
  std::optional<protocol::TimelineItem> item(const Row& row) const;
};

// One panel login session row.
struct AuthSession {
  std::string token_hash;  // lower-case hex SHA-256 of the token
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> user_agent;
  std::string ip;
};

class Store final {
 public:
  // Opens (creating the file, never its folder), migrates and, when much of the file is free,
  // compacts. Fails with "cannot open <path>" or "migration <n> failed" and the cause below.
  static Result<Store> open(const std::filesystem::path& file);
  // Ends the store for every copy, for the service's stop once its last writer has stopped:
  // the write-ahead log is checkpointed into the file and the connection closed, so no "-wal"
  // file stays behind. A later call on any copy fails with "the store is closed".
  Result<void> close() const;

  // Settings: single text values under fixed or prefixed keys.
  Result<void> set_setting(std::string_view key, std::string_view value) const;
  // Empty when the key has no row.
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Deleting an absent key succeeds.
  Result<void> delete_setting(std::string_view key) const;

  // The two logs never fail their caller: a write that fails is logged as a warning, and the
  // action it records goes on.
  void audit(std::string_view actor, std::string_view action, std::string_view detail) const;
  void security_log(std::string_view actor, std::string_view action) const;

  // Whether any agent or phone was ever recorded, archived agents and revoked phones included:
  // tells an existing installation from a new one.
  Result<bool> has_agents_or_devices() const;

  // Start-up clean-up. Marks the agents that the previous run left starting, idle, running or
  // waiting for input as closed, clears the live state of every closed or failed agent and
  // drops the decisions still waiting for delivery; returns how many agents it closed.
  Result<std::uint64_t> close_stale_agents() const;
  // Deletes the login sessions whose expiry is now or earlier.
  Result<void> purge_expired_auth_sessions() const;
  // Deletes every pairing that was waiting for confirmation.
  Result<void> clear_pending_devices() const;

  // Panel login sessions, kept by the hash of their token only.
  Result<void> insert_auth_session(const AuthSession& session) const;
  // Moves a live session's expiry to at least `expires_at` and notes `now`; false when no
  // session with that hash is live at `now`.
  Result<bool> touch_auth_session(std::string_view token_hash, std::int64_t now,
                                  std::int64_t expires_at) const;
  // Whether a session with that hash is live at `now`; changes nothing.
  Result<bool> auth_session_live(std::string_view token_hash, std::int64_t now) const;
  Result<void> delete_auth_session(std::string_view token_hash) const;
  Result<void> delete_all_auth_sessions() const;

  // Queued messages, by created_at and then in the order they were queued.
  Result<std::vector<QueuedMessage>> queued_messages(std::string_view agent_id) const;
  // True when a row was deleted, false when the message was not queued (already sent).
  Result<bool> delete_queued_message(std::string_view agent_id, std::string_view message_id) const;
  // All or none: one transaction; ids that are not queued are skipped.
  Result<void> remove_queued_messages(std::string_view agent_id,
                                      std::span<const std::string> message_ids) const;

  // Deleting a pair that has no row succeeds.
  Result<void> delete_pending_decision(std::string_view agent_id,
                                       std::string_view request_id) const;

  // ---- Agents, queued messages, turns, timeline and pending decisions ----

  // Agents. Stored texts of mode, status or provider that are no longer known read as ask,
  // closed and claude; usage or live state that does not read gives zero totals or the empty
  // live state (with a warning), never a failed read.
  // One transaction: the agent and its first message are stored together or not at all.
  Result<void> insert_agent(const protocol::AgentSummary& agent,
                            std::optional<std::string_view> instructions,
                            std::optional<std::string_view> client_request_id,
                            const std::optional<FirstMessage>& first_message) const;
  // The record with its queued messages; empty when no agent has the id.
  Result<std::optional<StoredAgent>> get_agent(std::string_view id) const;
  Result<std::optional<protocol::AgentSummary>> agent_by_client_request_id(
      std::string_view client_request_id) const;
  // Most recently updated first, each with its queued messages.
  Result<std::vector<protocol::AgentSummary>> list_agents(bool include_archived) const;
  // Saves every field the agent may change; an id without a row changes nothing.
  Result<void> update_agent(const protocol::AgentSummary& agent) const;
  // The title becomes the short name too, locked.
  Result<void> rename_agent(std::string_view id, std::string_view title) const;
  // An imported session's newer title, unless the owner named the agent (a locked short name
  // equal to its title); true when the row changed.
  Result<bool> retitle_imported_agent(std::string_view id, std::string_view title) const;
  // Chooses a short name unique among the unarchived agents; true when one was stored. A
  // locked name is never replaced, and an existing one only when `force` is set. Fails when no
  // agent has the id.
  Result<bool> ensure_short_name(std::string_view id, std::string_view base_text,
                                 std::string_view second_text, bool force) const;
  // The agent's short name alone, without the record and its queue; the outer none when no
  // agent has the id.
  Result<std::optional<std::optional<std::string>>> short_name_of(std::string_view id) const;
  // Locks the short name against automatic choices and returns it.
  Result<std::optional<std::string>> lock_short_name(std::string_view id) const;
  // Removes the agent with its decisions, timeline, queue and change baseline.
  Result<void> delete_agent(std::string_view id) const;

  // Queuing an id the agent already has keeps the stored message and succeeds.
  Result<void> enqueue_message(std::string_view agent_id, const QueuedMessage& message,
                               std::span<const protocol::ImageAttachment> images,
                               std::optional<std::string_view> source) const;
  // By created_at and then in the order they were queued.
  Result<std::vector<QueuedMessageRow>> queued_messages_with_images(
      std::string_view agent_id) const;

  // One transaction: the turn's closing item, the agent's row and the local day's usage.
  Result<void> finish_turn(const protocol::AgentSummary& agent, const protocol::TimelineItem& item,
                           const protocol::TurnSummary& summary) const;
  // Zeros for a day without finished turns.
  Result<DayUsage> usage_for_day(std::string_view day) const;

  // Timeline. An update keeps the item's stored pos, whatever pos the item carries.
  Result<void> upsert_timeline_item(const protocol::TimelineItem& item) const;
  // Several items in one transaction: all or none (an actor's flush of streamed text).
  Result<void> upsert_timeline_items(std::span<const protocol::TimelineItem> items) const;
  // Numbers the item (seq = pos = the agent's highest seq + 1) and stores it, keeping the
  // agent's newest 1,024 positions; false, and nothing changed, when the id is already there.
  Result<bool> append_capped_timeline_item(protocol::TimelineItem& item) const;
  // In pos order, as written; fails on the first item that does not read.
  Result<std::vector<protocol::TimelineItem>> all_timeline_items(std::string_view agent_id) const;
  // Items changed after `seq`, in seq order.
  Result<TimelinePage> timeline_after(std::string_view agent_id, std::uint64_t seq,
                                      std::uint32_t limit) const;
  // The newest items below `pos` (the newest of all without one), oldest first.
  Result<TimelinePage> timeline_before(std::string_view agent_id, std::optional<std::uint64_t> pos,
                                       std::uint32_t limit) const;
  // The rows of those pages, bounded also by their JSON's bytes: a row that would take the
  // page past `max_bytes` ends it there, with `more` set, unless it would be the page's first.
  Result<TimelineRows> timeline_rows_after(std::string_view agent_id, std::uint64_t seq, std::uint32_t limit,
                                           std::size_t max_bytes) const;
  Result<TimelineRows> timeline_rows_before(std::string_view agent_id, std::optional<std::uint64_t> pos,
                                            std::uint32_t limit, std::size_t max_bytes) const;
  // Empty both for a missing item and for one that does not read.
  Result<std::optional<protocol::TimelineItem>> get_timeline_item(std::string_view agent_id,
                                                                  std::string_view item_id) const;
  // 0 when the agent has no items.
  Result<std::int64_t> max_timeline_seq(std::string_view agent_id) const;
  // Up to `limit` items of each kind in turn, latest written first.
  Result<std::vector<protocol::TimelineItem>> search_timeline(
      std::string_view agent_id, std::span<const std::string_view> kinds,
      std::uint32_t limit) const;
  // The newest assistant text that is not blank, among the 50 newest items.
  Result<std::optional<std::string>> last_assistant_text(std::string_view agent_id) const;
  // Up to 50 items holding `path` as a whole string value.
  Result<std::vector<protocol::TimelineItem>> timeline_items_mentioning(
      std::string_view agent_id, std::string_view path) const;

  // A decision saved again for the same request replaces the first.
  Result<void> save_pending_decision(std::string_view agent_id, std::string_view request_id,
                                     const protocol::PermissionDecision& decision) const;

  // ---- Routines, devices, push, live activities, away periods, trust rules, sharing ----

  // Routines, oldest first, each with its newest run. A routine whose definition does not
  // read is left out with a warning.
  Result<std::vector<protocol::Job>> list_jobs() const;
  Result<std::optional<protocol::Job>> get_job(std::string_view job_id) const;
  // Newest first, of one routine or of all. Stored words it does not know read as a manual
  // trigger and a failed status.
  Result<std::vector<protocol::JobRun>> list_job_runs(std::optional<std::string_view> job_id,
                                                      std::uint32_t limit) const;
  Result<bool> any_job_running() const;
  // An id without a routine changes nothing.
  Result<void> set_job_next_run(std::string_view job_id,
                                std::optional<std::int64_t> next_run_at) const;
  // A routine saved again keeps its created_at.
  Result<void> upsert_job(std::string_view job_id, const protocol::JobSpec& spec,
                          std::int64_t created_at, std::int64_t updated_at,
                          std::optional<std::int64_t> next_run_at) const;
  // The routine and its runs together, in one transaction.
  Result<void> delete_job(std::string_view job_id) const;
  // A run written again keeps its job, trigger and start time. False when nothing was
  // written: a new run whose routine does not exist (any more).
  Result<bool> upsert_job_run(const protocol::JobRun& run) const;
  // Keeps the routine's `keep` newest runs and every running one.
  Result<void> prune_job_runs(std::string_view job_id, std::uint32_t keep) const;
  // The session (platform::SessionMark's text) a running run's shell leads, kept until the
  // run ends. A run that is not running is left alone.
  Result<void> set_job_run_session(std::string_view run_id, std::string_view session) const;
  // At start-up, before they are failed: the sessions of the runs left running.
  Result<std::vector<std::string>> interrupted_job_run_sessions() const;
  // At start-up: runs left running by the previous process become failed ("daemon restarted
  // during the run"); returns how many.
  Result<std::uint64_t> fail_interrupted_job_runs() const;

  // Paired phones. Revoked phones are invisible: reads give nothing or false, changes write
  // nothing and give false. Newest pairing first.
  Result<std::vector<DeviceRow>> list_devices() const;
  Result<std::optional<DeviceAccess>> device_access(std::string_view device_id) const;
  Result<bool> device_seal_v2(std::string_view device_id) const;
  // True when the row was changed, also when it already had the role.
  Result<bool> set_device_role(std::string_view device_id, protocol::DeviceRole role) const;
  // Compare-and-set: replaces the key only when the stored one is `expected_key` (none: only
  // when no key is registered). False when another registration came first.
  Result<bool> set_approval_key(std::string_view device_id,
                                std::optional<std::string_view> expected_key,
                                std::string_view new_key, bool weak) const;
  // Overwrites the three feature flags and raises (never lowers) seal_v2; returns seal_v2 as
  // stored after the call.
  Result<bool> set_client_features(std::string_view device_id, bool collapse_hmac,
                                   bool live_sealed, bool command_len, bool seal_v2) const;
  // Refreshes last_seen_at and the name; false, and nothing written, when the phone once gave
  // a proof and this connection did not.
  Result<bool> touch_device(std::string_view device_id, std::string_view name,
                            bool proof_given) const;
  // The next counter value (1 first) for sealing to this registration; none when the phone
  // is revoked, takes no version-2 content, has a different registration now, or the counter
  // is at its maximum.
  Result<std::optional<std::int64_t>> next_push_counter(std::string_view device_id,
                                                        std::string_view handle,
                                                        std::string_view content_key) const;

  // Push registrations and notification preferences.
  Result<void> upsert_push_registration(std::string_view device_id,
                                        const PushRegistration& registration) const;
  // Reads the registration, then deletes it (also when there was none).
  Result<std::optional<PushRegistration>> take_push_registration(
      std::string_view device_id) const;
  // None when there is no registration or it does not read.
  std::optional<protocol::Language> device_language(std::string_view device_id) const;
  Result<void> clear_push_handle(std::string_view device_id) const;
  // Paired phones whose registration has a gateway handle; in no particular order.
  Result<std::vector<PushTarget>> push_targets() const;
  Result<void> set_notify_prefs(std::string_view device_id,
                                const protocol::NotifyPrefs& prefs) const;
  // "UTC" when the phone set none; fails when its stored preferences do not read.
  Result<std::string> notify_timezone(std::string_view device_id) const;
  // The defaults when the phone set none (an empty time zone); fails when they do not read.
  Result<protocol::NotifyPrefs> get_notify_prefs(std::string_view device_id) const;

  // Live activities.
  Result<void> upsert_live_start(std::string_view device_id, std::string_view token) const;
  // By device id: only phones with a start token.
  Result<std::unordered_map<std::string, LiveStart>> live_starts() const;
  Result<void> upsert_live_activity(std::string_view device_id, std::string_view agent_id,
                                    std::string_view token) const;
  Result<std::vector<LiveActivity>> live_activities_for_agent(std::string_view agent_id) const;
  Result<void> delete_live_activity(std::string_view device_id, std::string_view agent_id) const;
  // The phone's activities, then its start token; not one transaction.
  Result<void> clear_live_for_device(std::string_view device_id) const;
  // One transaction: stores the switch when given; off drops every token of the phone, and
  // otherwise a list of the agents still shown drops the other activities.
  Result<void> set_live_enabled(std::string_view device_id, std::optional<bool> enabled,
                                std::optional<std::span<const std::string>> active_agents) const;

  // Away periods: one row per phone, identified by the phone and its state's started_at.
  // (Re)starts the phone's period with the agents active now; forgets its done markers.
  Result<void> start_away_session(std::string_view device_id,
                                  const protocol::AwayState& state) const;
  // True when the open period with that started_at was ended; unless it was a short break,
  // its summary is filed for delivery for one day.
  Result<bool> end_away_session(std::string_view device_id, std::int64_t started_at,
                                const protocol::AwaySummary& summary) const;
  // Counts only into the open period with that started_at; otherwise nothing, and no error.
  Result<void> add_away_counts(std::string_view device_id, std::int64_t started_at,
                               std::uint8_t edits, std::uint8_t tests) const;
  Result<std::optional<AwaySessionRow>> get_away_session(std::string_view device_id) const;
  // True the first time a task is marked in the phone's current period.
  Result<bool> mark_away_done(std::string_view device_id, std::string_view task_id) const;
  // Drops expired entries and returns the rest, oldest period first; delivered entries are
  // deleted one by one by the caller.
  Result<std::vector<AwayOutboxEntry>> take_away_outbox() const;
  Result<void> delete_away_outbox_entry(std::string_view device_id,
                                        std::int64_t started_at) const;
  // Every agent's head, archived ones included: one indexed look per agent, no item read.
  Result<std::vector<AgentHead>> agent_heads() const;

  // Trusted-command rules, newest created first; a stored empty folder reads as every folder.
  Result<std::vector<protocol::TrustRule>> list_trust_rules() const;
  // Counting a use of an unknown rule changes nothing.
  Result<void> touch_trust_rule(std::string_view rule_id) const;
  // True when the rule existed.
  Result<bool> delete_trust_rule(std::string_view rule_id) const;
  // Dismissing a pair again only moves its time.
  Result<void> dismiss_trust(std::string_view cwd, std::string_view command) const;
  // Manual approvals at or after `since`, per exact (cwd, command), leaving out dismissed
  // pairs and groups below `minimum`; most approved first, ties by latest approval.
  Result<std::vector<TrustApprovalCount>> count_trust_approvals(std::int64_t since,
                                                                std::uint32_t minimum) const;
  // The trust service's own statements. A rule whose (cwd, command) exists already is not
  // inserted (false); `rule.cwd` none is stored as the empty text.
  Result<bool> insert_trust_rule(const protocol::TrustRule& rule) const;
  Result<void> add_trust_approval(std::string_view cwd, std::string_view command, std::int64_t at) const;
  // Drops the approvals made before `before`.
  Result<void> prune_trust_approvals(std::int64_t before) const;
  Result<bool> has_trust_approval(std::string_view cwd, std::string_view command) const;
  // The clock every stored time comes from (`now_ms` unless a test replaced it).
  std::int64_t now() const;

  // Sharing. The sharing service decides every text; the store keeps and returns them as
  // given. Peers list those with a session first (latest first), then by first_seen
  // descending and key.
  Result<std::optional<SharePeerRow>> get_share_peer(std::string_view key) const;
  Result<std::vector<SharePeerRow>> list_share_peers() const;
  // A session's whole log, ascending seq.
  Result<std::vector<ShareLogRow>> share_log_entries(std::string_view session_id) const;
  Result<std::optional<ShareLogRow>> share_log_by_origin(std::string_view session_id,
                                                         std::string_view origin,
                                                         std::int64_t origin_seq) const;
  // Newest first: lines below `before`, of `side`, whose event is in the JSON array `events`,
  // each filter applied only when given.
  Result<std::vector<ShareLogRow>> share_log_page(std::string_view session_id,
                                                  std::optional<std::int64_t> before,
                                                  std::optional<std::string_view> side,
                                                  std::optional<std::string_view> events,
                                                  std::uint32_t limit) const;
  Result<std::optional<std::string>> get_share_session_state(std::string_view session_id) const;
  // Most recently updated first, ties by id.
  Result<std::vector<ShareSessionRow>> list_share_sessions() const;

  // The first row stored for an id stays: false when the id was there already.
  Result<bool> insert_share_session(std::string_view id, std::string_view state, std::int64_t updated_at) const;
  // One log line in one immediate transaction: `build` gets the session's line with the
  // highest seq and the highest origin_seq stored for `origin` (0 when none) and gives the
  // row to insert, or none to store nothing. Gives the inserted row.
  using ShareLogBuilder =
      std::function<Result<std::optional<ShareLogRow>>(const std::optional<ShareLogRow>& last, std::int64_t last_origin_seq)>;
  Result<std::optional<ShareLogRow>> append_share_log(std::string_view session_id, std::string_view origin,
                                                      const ShareLogBuilder& build) const;
  // A new key gets a row (no nickname, no session, neither remembered nor blocked); a known
  // one only its claimed name.
  Result<void> record_share_peer(std::string_view key, std::string_view claimed_name, std::int64_t now) const;
  // One more session, the latest at `now`; false when no row has the key.
  Result<bool> count_share_session(std::string_view key, std::int64_t now) const;
  // False when no row has the key.
  Result<bool> set_share_peer_nickname(std::string_view key, std::string_view nickname) const;
  enum class RememberOutcome { kChanged, kUnknown, kBlocked };
  // A blocked computer is never marked remembered; clearing the mark always works.
  Result<RememberOutcome> set_share_peer_remembered(std::string_view key, bool remembered) const;
  // Blocked and not remembered; a new key gets a row of its own.
  Result<void> block_share_peer(std::string_view key, std::int64_t now) const;
  Result<void> unblock_share_peer(std::string_view key) const;
  // Deletes an unblocked row; a blocked one stays blocked and only loses its remembered mark.
  Result<void> forget_share_peer(std::string_view key) const;

  // ---- end of routines ... sharing ----

 private:
  friend struct internal::Access;
  explicit Store(std::shared_ptr<internal::StoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::StoreState> state_;
};

}  // namespace yw::store
