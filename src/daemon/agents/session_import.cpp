/*
 * Lists the Claude and Codex sessions found under a home folder and imports one of them as a
 * closed agent with its timeline. An agent's session_ref ties it to its session: listing uses it
 * to mark sessions that already have an agent, and importing uses it to return that agent instead
 * of making a second one. Both write to the store and publish the changed agent on the hub, so
 * listing is not a pure read: it also brings the titles of imported agents up to date.
 */
#include "daemon/agents/session_import.hpp"

#include <algorithm>
#include <mutex>

#include "agent/claude/transcripts.hpp"
#include "agent/codex/transcripts.hpp"
#include "agent/transcript.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/hub.hpp"
#include "protocol/event.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents {

namespace fs = std::filesystem;
using protocol::ProviderId;

namespace {

constexpr std::size_t kPreviewChars = 140;

// Keeps the provider beside each summary, so it is still known after the two lists are merged and
// sorted.
struct Listed {
  agent::TranscriptSummary summary;
  ProviderId provider;
};

// Takes the first line alone, cut to 140 characters with no ellipsis. A reply that starts with a
// line break gives an empty string, while a missing reply gives nullopt.
std::optional<std::string> preview_of(const std::optional<std::string>& reply) {
  if (!reply) return std::nullopt;
  std::string_view line = *reply;
  line = line.substr(0, line.find('\n'));
  return std::string(text::first_scalars(line, kPreviewChars));
}

// Imports of one session must not race: the check for an existing agent and the insert are one
// step across all of them.
std::mutex& import_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool is_valid_session_id(std::string_view id) {
  // Empty needs its own test because all_of is true for an empty range, and "." because a dot is
  // an allowed character. "a.b" passes; "a..b" and "a/b" do not.
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

Result<std::vector<protocol::ImportableSession>> list_sessions(const store::Store& store, const Hub& hub,
                                                               const fs::path& home,
                                                               std::optional<std::string_view> cwd) {
  auto agents = store.list_agents(true);
  if (!agents) return std::unexpected(agents.error());
  std::optional<std::string> folder;
  if (cwd) {
    // A folder that cannot be resolved, such as a deleted one, is still matched by its text.
    // "/work/app//" becomes "/work/app", and the size test keeps "/" from becoming empty.
    if (auto canonical = paths::canonicalize(fs::path(*cwd))) {
      folder = canonical->string();
    } else {
      folder = std::string(*cwd);
      // A folder given with a trailing separator is the same folder.
      while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
    }
  }
  // Views the string inside folder, which must stay alive and unchanged through both list calls.
  std::optional<std::string_view> filter;
  if (folder) filter = *folder;
  std::vector<Listed> all;
  // Each provider is asked for the full limit, since the newest sessions may all belong to one of
  // them; the merged list is cut after sorting.
  for (auto& s : agent::transcript::list_claude_sessions(home, filter, kListedSessions))
    all.push_back({std::move(s), ProviderId::claude()});
  for (auto& s : agent::transcript::list_codex_sessions(home, filter, kListedSessions))
    all.push_back({std::move(s), ProviderId::codex()});
  // Newest first. The sort is stable, so at equal times Claude sessions stay ahead of Codex ones,
  // as they were added.
  std::stable_sort(all.begin(), all.end(),
                   [](const Listed& a, const Listed& b) { return a.summary.modified_ms > b.summary.modified_ms; });
  if (all.size() > kListedSessions) all.resize(kListedSessions);

  std::vector<protocol::ImportableSession> out;
  for (const Listed& listed : all) {
    const agent::TranscriptSummary& s = listed.summary;
    protocol::ImportableSession session{s.session_id, listed.provider, s.cwd, s.title, s.modified_ms, std::nullopt};
    auto holder = std::find_if(agents->begin(), agents->end(),
                               [&](const protocol::AgentSummary& a) { return a.session_ref == s.session_id; });
    if (holder != agents->end()) {
      session.agent_id = holder->id;
      // The title is written only when it differs, so listing again with nothing changed writes
      // and publishes nothing here.
      if (holder->title != s.title) {
        auto changed = store.retitle_imported_agent(holder->id, s.title);
        if (!changed) return std::unexpected(changed.error());
        if (*changed) {
          // The copy in agents still has the old title, so the agent is read again for the event.
          // If it is gone by now, nothing is published.
          auto fresh = store.get_agent(holder->id);
          if (!fresh) return std::unexpected(fresh.error());
          if (*fresh) hub.publish(protocol::Event(protocol::Event::AgentUpsert{(*fresh)->agent}));
        }
      }
    }
    out.push_back(std::move(session));
  }
  return out;
}

Result<protocol::AgentSummary> import_session(const store::Store& store, const Hub& hub, const fs::path& home,
                                              std::string_view session_id, protocol::AccessMode mode,
                                              std::optional<ProviderId> provider,
                                              const std::function<Result<void>(std::string_view)>& allow_folder) {
  if (!is_valid_session_id(session_id)) return fail("invalid session id: " + std::string(session_id));
  // Held until return, through the timeline writes. A second import of the same session waits here
  // and then finds the first one's agent in the loop below.
  std::lock_guard guard(import_lock());
  auto agents = store.list_agents(true);
  if (!agents) return std::unexpected(agents.error());
  // An existing agent is returned as it stands; the mode passed in is not applied to it.
  for (const protocol::AgentSummary& a : *agents)
    if (a.session_ref == session_id) return a;

  Result<agent::ImportedTranscript> transcript = fail("no transcript");
  ProviderId found = ProviderId::claude();
  bool codex_only = provider && provider->text() == "codex";
  bool claude_only = provider && provider->text() == "claude";
  if (codex_only) {
    transcript = agent::transcript::read_codex_session(home, session_id);
    found = ProviderId::codex();
  } else {
    transcript = agent::transcript::read_claude_session(home, session_id);
    // With no provider given, or one that is neither of the two, Claude is tried first and then
    // Codex. The Codex result replaces the first only on success, so when both fail the caller
    // sees the Claude error.
    if (!transcript && !claude_only) {
      auto codex = agent::transcript::read_codex_session(home, session_id);
      if (codex) {
        transcript = std::move(codex);
        found = ProviderId::codex();
      }
    }
  }
  if (!transcript) return std::unexpected(transcript.error());

  const std::string& folder = transcript->summary.cwd;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a folder that cannot be examined
  // gets the same message as a missing one.
  if (!fs::is_directory(fs::path(folder), ec)) return fail("folder no longer exists: " + folder);
  // An empty function means no check. The callback runs under the import lock, which is not
  // recursive, so it must not call import_session itself.
  if (allow_folder)
    if (auto allowed = allow_folder(folder); !allowed) return std::unexpected(allowed.error());

  protocol::AgentSummary agent;
  agent.id = uuid::v4();
  agent.provider = found;
  agent.title = transcript->summary.title;
  agent.cwd = folder;
  agent.mode = mode;
  agent.status = protocol::AgentStatus::kClosed;
  agent.session_ref = std::string(session_id);
  agent.preview = preview_of(transcript->last_reply);
  // A provider start resumes the session of an agent with at least one turn.
  agent.usage.turns = std::max<std::uint32_t>(transcript->user_messages, 1);
  const auto& items = transcript->items;
  // A transcript without items takes its modification time for both stamps; otherwise they are the
  // times of the first and last item.
  agent.created_at = items.empty() ? transcript->summary.modified_ms : items.front().at;
  agent.updated_at = items.empty() ? transcript->summary.modified_ms : items.back().at;
  if (auto inserted = store.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt); !inserted)
    return std::unexpected(inserted.error());
  // Counts from 1, so items[0] becomes "import-1" with seq and pos 1.
  for (std::size_t n = 1; n <= items.size(); ++n) {
    protocol::TimelineItem item;
    item.id = "import-" + std::to_string(n);
    item.agent_id = agent.id;
    item.seq = item.pos = n;
    item.created_at = item.updated_at = items[n - 1].at;
    item.kind = items[n - 1].kind;
    if (auto written = store.upsert_timeline_item(item); !written) return std::unexpected(written.error());
  }
  store.audit("user", "agent.import",
              agent.id + " " + std::string(found.text()) + " session " + std::string(session_id));
  // Published last, so whoever reacts to the event finds the whole timeline stored; an error above
  // returns without it.
  hub.publish(protocol::Event(protocol::Event::AgentUpsert{agent}));
  return agent;
}

}  // namespace yw::daemon::agents
