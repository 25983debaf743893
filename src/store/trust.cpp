// trust.cpp: trusted-command rules, their use, dismissed suggestions and the approval counts
// that suggestions are made from, and the statements with which the trust service adds rules
// and keeps its log of approvals.
#include "store/trust.hpp"

#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;

// Columns are read by position, so the indexes must follow the order of the SELECT in
// count_trust_approvals. The row's outcome, value or error, is given by finish.
Result<TrustApprovalCount> decode_count(const Statement& row) {
  Columns c(row);
  TrustApprovalCount count{.cwd = c.text(0), .command = c.text(1), .n = c.integer(2)};
  return c.finish(std::move(count));
}

// Expects the seven columns in the order list_trust_rules selects them. The use count is held
// within an unsigned 32-bit range, so a stored 4294967296 reads as 4294967295 and -1 as 0 instead
// of failing the list.
Result<protocol::TrustRule> decode_rule(const Statement& row) {
  Columns c(row);
  protocol::TrustRule rule{.id = c.text(0),
                           .cwd = c.text(1),
                           .command = c.text(2),
                           .source = c.text(3),
                           .created_at = c.integer(4),
                           .last_used_at = c.optional_integer(5),
                           .uses = c.clamped_count(6)};
  // The table marks a rule for every folder with an empty cwd, while callers see no cwd at all.
  // insert_trust_rule does the reverse.
  if (rule.cwd && rule.cwd->empty()) rule.cwd.reset();
  return c.finish(std::move(rule));
}

}  // namespace

// Newest first by creation time alone; rules created at the same moment have no fixed order
// between them.
Result<std::vector<protocol::TrustRule>> Store::list_trust_rules() const {
  return internal::locked(*this, {"list trust rules"}, [&](Connection& connection) {
    return internal::query_all(connection,
                               "SELECT id, cwd, command, source, created_at, last_used_at, uses "
                               "FROM trust_rules ORDER BY created_at DESC",
                               decode_rule);
  });
}

// An id that matches no rule is still a success: the number of changed rows is not looked at.
Result<void> Store::touch_trust_rule(std::string_view rule_id) const {
  return internal::locked(*this, {"count use of trust rule", rule_id}, [&](Connection& connection) -> Result<void> {
    std::int64_t now = internal::Access::state(*this).clock();
    // The count is raised inside the statement, so no earlier read of it can go stale.
    auto ran = internal::execute(
        connection, "UPDATE trust_rules SET uses = uses + 1, last_used_at = ?2 WHERE id = ?1",
        rule_id, now);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// True if a rule was removed, false if there was none with this id, so deleting twice gives true
// and then false.
Result<bool> Store::delete_trust_rule(std::string_view rule_id) const {
  return internal::locked(*this, {"delete trust rule", rule_id}, [&](Connection& connection) -> Result<bool> {
    auto deleted = internal::execute(connection, "DELETE FROM trust_rules WHERE id = ?1", rule_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return *deleted > 0;
  });
}

Result<void> Store::dismiss_trust(std::string_view cwd, std::string_view command) const {
  return internal::locked(*this, {"dismiss trust suggestion"}, [&](Connection& connection) -> Result<void> {
    std::int64_t now = internal::Access::state(*this).clock();
    // A repeated dismissal replaces the earlier row for the pair, leaving one row with the later
    // time.
    auto ran = internal::execute(
        connection, "INSERT OR REPLACE INTO trust_dismissed(cwd, command, at) VALUES (?1, ?2, ?3)",
        cwd, command, now);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// Both bounds are inclusive. A dismissed pair is left out whatever the times of its approvals,
// even those made after the dismissal. Rules are not consulted, so a pair that already has one is
// still counted.
Result<std::vector<TrustApprovalCount>> Store::count_trust_approvals(std::int64_t since,
                                                                     std::uint32_t minimum) const {
  return internal::locked(*this, {"count approvals"}, [&](Connection& connection) {
    // Old approvals are dropped before grouping and small groups after it. With since 100 and
    // minimum 3, three approvals at 100 and five at 99 give a count of 3, which just qualifies.
    // Equal counts are ordered by their latest approval.
    return internal::query_all(
        connection,
        "SELECT a.cwd, a.command, COUNT(*) AS n FROM trust_approvals a\n"
        "             WHERE a.at >= ?1 AND NOT EXISTS\n"
        "             (SELECT 1 FROM trust_dismissed d WHERE d.cwd = a.cwd AND d.command = "
        "a.command)\n"
        "             GROUP BY a.cwd, a.command HAVING n >= ?2 ORDER BY n DESC, MAX(a.at) DESC",
        decode_count, since, minimum);
  });
}

// False means the folder and command already have a rule, which stays unchanged with its old id.
// The uses and last_used_at of `rule` are not written, so a new row starts with the table's
// defaults.
Result<bool> Store::insert_trust_rule(const protocol::TrustRule& rule) const {
  return internal::locked(*this, {"store trust rule", rule.id}, [&](Connection& connection) -> Result<bool> {
    // An absent folder is stored as an empty string because SQLite treats NULLs as distinct in a
    // unique key: with NULL, the same rule for every folder could be inserted again and again.
    auto inserted = internal::execute(
        connection,
        "INSERT INTO trust_rules(id, cwd, command, source, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(cwd, command) DO NOTHING",
        rule.id, rule.cwd.value_or(std::string()), rule.command, rule.source, rule.created_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return *inserted > 0;
  });
}

// The time comes from the caller, not the store's clock. Each call adds a row, even for an
// identical approval, since the counting works on rows.
Result<void> Store::add_trust_approval(std::string_view cwd, std::string_view command,
                                       std::int64_t at) const {
  return internal::locked(*this, {"record approval"}, [&](Connection& connection) -> Result<void> {
    auto ran = internal::execute(
        connection, "INSERT INTO trust_approvals(cwd, command, at) VALUES (?1, ?2, ?3)", cwd,
        command, at);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

// Strictly before the bound, the counterpart of the inclusive `since` in count_trust_approvals:
// pruning and counting with the same time loses no approval that counts.
Result<void> Store::prune_trust_approvals(std::int64_t before) const {
  return internal::locked(*this, {"prune approvals"}, [&](Connection& connection) -> Result<void> {
    auto ran = internal::execute(connection, "DELETE FROM trust_approvals WHERE at < ?1", before);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
  });
}

Result<bool> Store::has_trust_approval(std::string_view cwd, std::string_view command) const {
  return internal::locked(*this, {"check approval"}, [&](Connection& connection) -> Result<bool> {
    // The row's content does not matter, only whether there is one, so the decoder returns a
    // constant and the answer is whether the optional is filled. Age is not checked: an approval
    // answers yes until it is pruned.
    auto found = internal::query_one(
        connection, "SELECT 1 FROM trust_approvals WHERE cwd = ?1 AND command = ?2 LIMIT 1",
        [](const Statement&) -> Result<bool> { return true; }, cwd, command);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->has_value();
  });
}

// Reads the same clock that stamps uses and dismissals, without taking the store's lock.
std::int64_t Store::now() const { return internal::Access::state(*this).clock(); }

}  // namespace yw::store
