// agents.cpp: the agent rows. How a row becomes an agent record and back, the agent queries,
// and the choice of each agent's short name.
#include "store/store.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "protocol/agent_row.hpp"
#include "store/internal/agent_columns.hpp"
#include "store/internal/queue_row.hpp"
#include "store/internal/state.hpp"
#include "store/short_names.hpp"

namespace yw::store {

using internal::Connection;
using internal::Statement;
using protocol::AgentSummary;

namespace {

// The instructions follow the shared column list and get_agent reads them as column 19, so that
// list must keep exactly 19 columns, 0 to 18.
const std::string kSelectById = "SELECT " + std::string(internal::kAgentColumns) +
                                ", instructions FROM agents WHERE id = ?1";
const std::string kSelectByRequest = "SELECT " + std::string(internal::kAgentColumns) +
                                     " FROM agents WHERE client_request_id = ?1";
const std::string kListAll =
    "SELECT " + std::string(internal::kAgentColumns) + " FROM agents  ORDER BY updated_at DESC";
const std::string kListUnarchived = "SELECT " + std::string(internal::kAgentColumns) +
                                    " FROM agents WHERE archived_at IS NULL ORDER BY updated_at DESC";

// The numbers follow the order of the bind_all call in insert_agent, so a new column needs a
// change in both places. live_json is not in the list: attention, activity, progress and
// background of the record are not stored by the insert, only by a later update.
constexpr std::string_view kInsertAgent =
    "INSERT INTO agents(id, provider, title, cwd, model, effort, mode, status, session_ref,"
    " preview, last_error, job_id, instructions, usage_json, client_request_id, created_at,"
    " updated_at, archived_at, short_name)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";

constexpr std::string_view kInsertFirstMessage =
    "INSERT INTO agent_queue(agent_id, id, text, images_json, image_count, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Leaves out short_name, so saving a record that was read earlier cannot undo a short name chosen
// in the meantime. job_id, instructions, client_request_id and created_at also stay as they were
// inserted. The title is written, so an old record does put back its old title.
constexpr std::string_view kUpdateAgent =
    "UPDATE agents SET title = ?2, cwd = ?3, model = ?4, effort = ?5, mode = ?6, status = ?7,"
    " session_ref = ?8, preview = ?9, last_error = ?10, usage_json = ?11, updated_at = ?12,"
    " archived_at = ?13, live_json = ?14, provider = ?15 WHERE id = ?1";

// Steps `statement` to its end, handing each row to `each`, which returns Result<void>.
template <class F>
Result<void> for_each_row(Statement& statement, F&& each) {
  // A step gives an error, false at the end, or true with a row ready. The callback gets no
  // argument and reads the current row from the statement it captured. Its first failure ends the
  // loop and leaves the remaining rows unread.
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto taken = each(); !taken) return taken;
  }
}

// Packs the four live fields into the one live_json column; decode_agent_row unpacks them again.
std::string live_json(const AgentSummary& agent) {
  protocol::LiveState live{.attention = agent.attention,
                           .activity = agent.activity,
                           .progress = agent.progress,
                           .background = agent.background};
  return json::to_text(live);
}

// The readers take the time once per call, so all rows of one listing are judged against the same
// moment.
std::int64_t clock_of(const Store& store) { return internal::Access::state(store).clock(); }

}  // namespace

namespace internal {

// Reads columns by position, so the order here and in kAgentColumns must change together. The
// queue is not part of the row: `queued` stays empty until the caller fills it.
Result<AgentSummary> decode_agent_row(const Statement& row, std::int64_t now_ms) {
  std::optional<Error> error;
  // Keeps the first error and ignores what comes after it, which lets the columns be read in one
  // run with a single check at the end. The record must not be used before that check.
  auto take = [&error](auto read, auto& out) {
    if (error) return;
    if (!read) {
      error = std::move(read.error());
      return;
    }
    out = std::move(*read);
  };

  AgentSummary agent;
  std::string provider, mode, status, usage, live;
  take(row.text(0), agent.id);
  take(row.text(1), provider);
  take(row.text(2), agent.title);
  take(row.text(3), agent.cwd);
  take(row.optional_text(4), agent.model);
  take(row.optional_text(5), agent.effort);
  take(row.text(6), mode);
  take(row.text(7), status);
  take(row.optional_text(8), agent.session_ref);
  take(row.optional_text(9), agent.preview);
  take(row.optional_text(10), agent.last_error);
  take(row.optional_text(11), agent.job_id);
  take(row.text(12), usage);
  take(row.integer(13), agent.created_at);
  take(row.integer(14), agent.updated_at);
  take(row.optional_integer(15), agent.archived_at);
  // Column 16 of the shared list is passed over, so the index jumps from 15 to 17.
  take(row.text(17), live);
  take(row.optional_text(18), agent.short_name);
  if (error) return std::unexpected(std::move(*error));

  // A provider, mode or status that cannot be understood falls back to a default instead of
  // failing the row, so one odd value does not make a whole listing fail. An error in reading a
  // column does fail it.
  agent.provider = protocol::ProviderId::parse(provider).value_or(protocol::ProviderId::claude());
  agent.mode = json::from_text_of<protocol::AccessMode>(mode).value_or(protocol::AccessMode::kAsk);
  agent.status =
      json::from_text_of<protocol::AgentStatus>(status).value_or(protocol::AgentStatus::kClosed);
  agent.usage = protocol::usage_from_row(agent.id, usage);

  protocol::LiveState state = protocol::live_state_from_row(agent.id, live);
  agent.attention = std::move(state.attention);
  agent.activity = std::move(state.activity);
  agent.progress = state.progress;
  agent.background = std::move(state.background);
  // The stored text decides, not its default: an unknown status keeps unfinished tasks.
  const bool stopped = status == "error" || status == "closed";
  // An ended task is judged by its age alone, whether or not the agent has stopped: at exactly
  // kEndedTaskKeptMs it goes, one millisecond earlier it stays. A task without an end goes only if
  // the agent stopped. This trims the record, not the row; the row changes when the record is next
  // saved.
  std::erase_if(agent.background, [&](const protocol::BackgroundTask& task) {
    if (task.ended_at) return now_ms - *task.ended_at >= kEndedTaskKeptMs;
    return stopped;
  });
  return agent;
}

// Works on a connection the caller already holds, so it can be part of a larger step under one
// hold. The number of changed rows is not looked at, so an id without a row is not reported here.
Result<void> update_agent_row(Connection& connection, const AgentSummary& agent) {
  auto statement = connection.statement(kUpdateAgent);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return (*statement)
      ->bind_all(agent.id, agent.title, agent.cwd, agent.model, agent.effort,
                 json::text_of(agent.mode), json::text_of(agent.status), agent.session_ref,
                 agent.preview, agent.last_error, json::to_text(agent.usage), agent.updated_at,
                 agent.archived_at, live_json(agent), agent.provider.text())
      .run();
}

}  // namespace internal

Result<void> Store::insert_agent(const AgentSummary& agent,
                                 std::optional<std::string_view> instructions,
                                 std::optional<std::string_view> client_request_id,
                                 const std::optional<FirstMessage>& first_message) const {
  // Built before the store is locked, which keeps the JSON work out of the hold. Without a first
  // message the "[]" is never bound.
  std::string images = first_message ? json::to_text(first_message->images) : std::string("[]");
  return internal::locked(*this, {"store new agent", agent.id}, [&](Connection& connection) {
    // The agent and its first message go in as one transaction, so a failure of the second insert
    // does not leave an agent whose message is lost.
    return internal::in_transaction(connection, [&]() -> Result<void> {
      {
        auto statement = connection.statement(kInsertAgent);
        if (!statement) return std::unexpected(std::move(statement.error()));
        auto ran = (*statement)
                       ->bind_all(agent.id, agent.provider.text(), agent.title, agent.cwd,
                                  agent.model, agent.effort, json::text_of(agent.mode),
                                  json::text_of(agent.status), agent.session_ref, agent.preview,
                                  agent.last_error, agent.job_id, instructions,
                                  json::to_text(agent.usage), client_request_id, agent.created_at,
                                  agent.updated_at, agent.archived_at, agent.short_name)
                       .run();
        if (!ran) return ran;
      }
      if (!first_message) return {};
      auto statement = connection.statement(kInsertFirstMessage);
      if (!statement) return std::unexpected(std::move(statement.error()));
      // The message takes the agent's creation time as its own. The image count is stored next to
      // the JSON list and must agree with it: two images give 2.
      return (*statement)
          ->bind_all(agent.id, first_message->id, first_message->text, images,
                     static_cast<std::int64_t>(first_message->images.size()), agent.created_at)
          .run();
    });
  });
}

Result<std::optional<StoredAgent>> Store::get_agent(std::string_view id) const {
  const std::int64_t now = clock_of(*this);
  // There are three outcomes: an error, an empty optional when no row has this id, and the agent.
  auto found =
      internal::locked(*this, {"read agent", id}, [&](Connection& connection) -> Result<std::optional<StoredAgent>> {
        auto statement = connection.statement(kSelectById);
        if (!statement) return std::unexpected(std::move(statement.error()));
        auto row = (*statement)->bind(1, id).step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        auto agent = internal::decode_agent_row(**statement, now);
        if (!agent) return std::unexpected(std::move(agent.error()));
        auto instructions = (*statement)->optional_text(19);
        if (!instructions) return std::unexpected(std::move(instructions.error()));
        return StoredAgent{.agent = std::move(*agent), .instructions = std::move(*instructions)};
      });
  // Passes on both the error and the empty result, so the code below can rely on having an agent.
  if (!found || !*found) return found;
  // Runs after the hold above has ended. The row and the queue are thus read at two moments, and a
  // change in between can show in one and not in the other.
  auto queued = queued_messages(id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  (*found)->agent.queued = std::move(*queued);
  return found;
}

// Finds the agent that a given request created. Rows stored without a request id hold NULL, which
// equals nothing in SQL, so they are never found here. Unlike get_agent, this does not return the
// instructions.
Result<std::optional<AgentSummary>> Store::agent_by_client_request_id(
    std::string_view client_request_id) const {
  const std::int64_t now = clock_of(*this);
  auto found =
      internal::locked(*this, {"look up agent by request", client_request_id}, [&](Connection& connection) -> Result<std::optional<AgentSummary>> {
        auto statement = connection.statement(kSelectByRequest);
        if (!statement) return std::unexpected(std::move(statement.error()));
        auto row = (*statement)->bind(1, client_request_id).step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        auto agent = internal::decode_agent_row(**statement, now);
        if (!agent) return std::unexpected(std::move(agent.error()));
        return std::move(*agent);
      });
  if (!found || !*found) return found;
  auto queued = queued_messages((*found)->id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  (*found)->queued = std::move(*queued);
  return found;
}

Result<std::vector<AgentSummary>> Store::list_agents(bool include_archived) const {
  const std::int64_t now = clock_of(*this);
  auto agents =
      internal::locked(*this, {"list agents"}, [&](Connection& connection) -> Result<std::vector<AgentSummary>> {
        // Both queries select the same columns in the same order, so one decoder serves either
        // choice.
        auto statement = connection.statement(include_archived ? kListAll : kListUnarchived);
        if (!statement) return std::unexpected(std::move(statement.error()));
        std::vector<AgentSummary> out;
        // One row that cannot be decoded makes the whole listing fail; no partial list is
        // returned.
        auto read = for_each_row(**statement, [&]() -> Result<void> {
          auto agent = internal::decode_agent_row(**statement, now);
          if (!agent) return std::unexpected(std::move(agent.error()));
          out.push_back(std::move(*agent));
          return {};
        });
        if (!read) return std::unexpected(std::move(read.error()));
        return out;
      });
  if (!agents) return agents;

  // One scan for every agent's queue instead of one query per agent.
  using Groups = std::unordered_map<std::string, std::vector<QueuedMessage>>;
  // Collects the messages under their agent's id and keeps the order of the scan within each
  // group. The scan also takes in agents that were not listed; their groups are dropped at the
  // end.
  auto groups = internal::locked(*this, {"list agents"}, [&](Connection& connection) -> Result<Groups> {
    auto statement = connection.statement(internal::kQueueScan);
    if (!statement) return std::unexpected(std::move(statement.error()));
    Groups out;
    auto read = for_each_row(**statement, [&]() -> Result<void> {
      auto message = internal::decode_queued_message_row(**statement);
      if (!message) return std::unexpected(std::move(message.error()));
      // The agent id is read from the scan by position, so kQueueScan must keep it as column 4.
      auto agent_id = (*statement)->text(4);
      if (!agent_id) return std::unexpected(std::move(agent_id.error()));
      out[std::move(*agent_id)].push_back(std::move(*message));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
  });
  if (!groups) return std::unexpected(std::move(groups.error()));
  // An agent without a group keeps its empty queue. Moving the group out is fine because an id
  // occurs once in the list.
  for (AgentSummary& agent : *agents)
    if (auto group = groups->find(agent.id); group != groups->end())
      agent.queued = std::move(group->second);
  return agents;
}

Result<void> Store::update_agent(const AgentSummary& agent) const {
  return internal::locked(*this, {"save agent", agent.id},
                          [&](Connection& connection) { return internal::update_agent_row(connection, agent); });
}

// Writes the same text as title and short name and sets the lock. The lock makes ensure_short_name
// leave the name alone, and the two equal texts are what retitle_imported_agent recognises as the
// owner's choice.
Result<void> Store::rename_agent(std::string_view id, std::string_view title) const {
  return internal::locked(*this, {"rename agent", id}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "UPDATE agents SET title = ?2, short_name = ?2, short_name_locked = 1 WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind_all(id, title).run();
  });
}

// With title and locked short name both "Fix tests" the row stays as it is. With the locked short
// name "Fix" it gets the new title. The IS NOT NULL test matters for a locked row without a name:
// comparing NULL with the title gives NULL, and without the test the whole condition would be NULL
// and the row skipped.
Result<bool> Store::retitle_imported_agent(std::string_view id, std::string_view title) const {
  return internal::locked(*this, {"retitle imported agent", id}, [&](Connection& connection) -> Result<bool> {
    // A title the owner chose (a locked short name equal to it) stays.
    auto statement = connection.statement(
        "UPDATE agents SET title = ?2 WHERE id = ?1 AND title <> ?2 "
        "AND NOT (short_name_locked = 1 AND short_name IS NOT NULL AND short_name = title)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ran = (*statement)->bind_all(id, title).run(); !ran) return std::unexpected(std::move(ran.error()));
    // Must be read in the same hold, before another statement on this connection replaces the
    // count. The result is false for an unknown id, an equal title or a title that is kept.
    return connection.changes() > 0;
  });
}

Result<std::optional<std::optional<std::string>>> Store::short_name_of(std::string_view id) const {
  using Found = std::optional<std::optional<std::string>>;
  return internal::locked(*this, {"read short name of agent", id}, [&](Connection& connection) -> Result<Found> {
    auto statement = connection.statement("SELECT short_name FROM agents WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind(1, id).step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The outer optional tells whether the agent exists, the inner one whether it has a name. An
    // agent with a NULL name therefore gives a filled outer optional around an empty one.
    if (!*row) return Found{};
    auto name = (*statement)->optional_text(0);
    if (!name) return std::unexpected(std::move(name.error()));
    return Found{std::move(*name)};
  });
}

Result<bool> Store::ensure_short_name(std::string_view id, std::string_view base_text,
                                      std::string_view second_text, bool force) const {
  // Read, choose and write in one hold, so two agents never choose the same name at once.
  return internal::locked(*this, {"choose short name for agent", id}, [&](Connection& connection) -> Result<bool> {
    {
      auto statement =
          connection.statement("SELECT short_name, short_name_locked FROM agents WHERE id = ?1");
      if (!statement) return std::unexpected(std::move(statement.error()));
      auto row = (*statement)->bind(1, id).step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A missing agent is an error here, while short_name_of and lock_short_name report it as an
      // empty result.
      if (!*row) return fail("query returned no rows");
      auto current = (*statement)->optional_text(0);
      if (!current) return std::unexpected(std::move(current.error()));
      auto locked = (*statement)->flag(1);
      if (!locked) return std::unexpected(std::move(locked.error()));
      // The lock wins even over `force`, which only allows an unlocked name to be replaced. False
      // means that nothing was written.
      if (*locked || (!force && *current)) return false;
    }
    std::vector<std::string> taken;
    {
      // Archived agents are left out, so their names can be used again. The agent's own name is
      // left out too, so a forced choice may settle on the same name.
      auto statement = connection.statement(
          "SELECT short_name FROM agents WHERE id != ?1 AND archived_at IS NULL AND short_name IS"
          " NOT NULL");
      if (!statement) return std::unexpected(std::move(statement.error()));
      (*statement)->bind(1, id);
      auto read = for_each_row(**statement, [&]() -> Result<void> {
        auto name = (*statement)->text(0);
        if (!name) return std::unexpected(std::move(name.error()));
        taken.push_back(std::move(*name));
        return {};
      });
      if (!read) return std::unexpected(std::move(read.error()));
    }
    std::string chosen = notify::names::unique_short_name(base_text, second_text, taken);
    // Leaves the lock unset, so a later call with `force` can still replace this name.
    auto statement = connection.statement("UPDATE agents SET short_name = ?2 WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ran = (*statement)->bind_all(id, chosen).run(); !ran)
      return std::unexpected(std::move(ran.error()));
    return true;
  });
}

Result<std::optional<std::string>> Store::lock_short_name(std::string_view id) const {
  return internal::locked(*this, {"lock short name of agent", id}, [&](Connection& connection) -> Result<std::optional<std::string>> {
    {
      // Locks first and reads in the same hold, so the name returned is the one that was locked.
      // Locking an agent that has no name yet also keeps ensure_short_name from giving it one.
      auto statement = connection.statement("UPDATE agents SET short_name_locked = 1 WHERE id = ?1");
      if (!statement) return std::unexpected(std::move(statement.error()));
      if (auto ran = (*statement)->bind(1, id).run(); !ran)
        return std::unexpected(std::move(ran.error()));
    }
    auto statement = connection.statement("SELECT short_name FROM agents WHERE id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind(1, id).step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An unknown id and an agent without a name both come back empty, so the caller cannot tell
    // them apart.
    if (!*row) return std::nullopt;
    return (*statement)->optional_text(0);
  });
}

Result<void> Store::delete_agent(std::string_view id) const {
  // The steps below hold only views, so this string must live until the last one has run. For the
  // id "a1" it is "work_baseline:a1".
  const std::string baseline_key = "work_baseline:" + std::string(id);
  return internal::locked(*this, {"delete agent", id}, [&](Connection& connection) -> Result<void> {
    // Each on its own, dependents first: what ran before a failure stays done, and the agent
    // row, which lists it, goes last.
    struct Step {
      std::string_view sql;
      std::string_view key;
    };
    const Step steps[] = {
        {"DELETE FROM pending_decisions WHERE agent_id = ?1", id},
        {"DELETE FROM timeline_items WHERE agent_id = ?1", id},
        {"DELETE FROM agent_queue WHERE agent_id = ?1", id},
        {"DELETE FROM settings WHERE key = ?1", baseline_key},
        {"DELETE FROM agents WHERE id = ?1", id},
    };
    // The first error ends the loop. Calling again with the same id finishes the work, since
    // deleting rows that are already gone changes nothing and is no error.
    for (const Step& step : steps) {
      auto statement = connection.statement(step.sql);
      if (!statement) return std::unexpected(std::move(statement.error()));
      if (auto ran = (*statement)->bind(1, step.key).run(); !ran) return ran;
    }
    return {};
  });
}

}  // namespace yw::store
