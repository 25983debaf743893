/*
 * Parses the embedded notes once into a sorted list that the queries and the start-up bookkeeping
 * share. The queries filter that list by the running version, while the bookkeeping compares the
 * running version with the one stored at the last start and leaves a mark for the notifier. The
 * functions that take a document, a list or a version hold the logic; the short ones pass in the
 * built-in values. Only the bookkeeping touches the store, and it writes the mark before the
 * version so that a failed write is tried again at the next start.
 */
#include "daemon/release_notes/release_notes.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "daemon/cli.hpp"
#include "json/record.hpp"
#include "protocol/version.hpp"
#include "store/store.hpp"

namespace yw::daemon::release_notes {

namespace {

constexpr std::string_view kTarget = "yarro_wells::release_notes";
constexpr std::string_view kLastVersion = "last_version";
constexpr std::string_view kAnnounce = "update_announce";

}  // namespace

// A text that does not parse gives an empty list, not an error. The stable sort keeps entries of
// equal version in document order, since neither is newer than the other.
std::vector<protocol::ReleaseNote> read_document(std::string_view text) {
  auto notes = json::from_text<std::vector<protocol::ReleaseNote>>(text);
  if (!notes) return {};
  std::stable_sort(notes->begin(), notes->end(), [](const protocol::ReleaseNote& a, const protocol::ReleaseNote& b) {
    return protocol::version::is_newer(a.version, b.version);
  });
  return std::move(*notes);
}

// The static is filled on the first call, safely even from several threads, and the reference
// stays valid until the program ends.
const std::vector<protocol::ReleaseNote>& all() {
  static const std::vector<protocol::ReleaseNote> notes = read_document(document());
  return notes;
}

// Keeps the order of the input. For example, with 0.1.16 running and 0.1.14 as the lower bound,
// 1.0.0 is skipped as newer than the running version, 0.1.16 and 0.1.15 are kept, and 0.1.14 is
// dropped because the bound itself is excluded.
std::vector<protocol::ReleaseNote> since_in(const std::vector<protocol::ReleaseNote>& notes, std::string_view running,
                                            const std::optional<std::string>& since_version) {
  std::vector<protocol::ReleaseNote> out;
  for (const auto& note : notes) {
    if (protocol::version::is_newer(note.version, running)) continue;
    if (since_version && !protocol::version::is_newer(note.version, *since_version)) continue;
    out.push_back(note);
  }
  return out;
}

std::vector<protocol::ReleaseNote> since(const std::optional<std::string>& since_version) {
  return since_in(all(), cli::kVersion, since_version);
}

// Compares the text, not the version order, so "1.0" would not find the note of "1.0.0".
std::optional<protocol::ReleaseNote> current() {
  for (const auto& note : all())
    if (note.version == cli::kVersion) return note;
  return std::nullopt;
}

Result<void> announce_once_as(const store::Store& store, std::string_view running) {
  auto last = store.get_setting(kLastVersion);
  if (!last) return std::unexpected(std::move(last.error()));
  // An ordinary restart ends here without a write.
  if (*last && **last == running) return {};
  // Without a note there is nothing to show, so no mark is set, yet the version is still recorded
  // below. A note added for that same version later is therefore not announced on this computer.
  const bool has_note = std::ranges::any_of(all(), [&](const auto& note) { return note.version == running; });
  if (has_note) {
    // A step back is recorded but not announced. Going from 1.0.0 to 0.1.16 and up again to 1.0.0
    // therefore announces 1.0.0 a second time, because the stored version is 0.1.16 by then.
    const bool announce = !*last || protocol::version::is_newer(running, **last);
    if (announce) {
      log::info(kTarget, "updated; phones will be told", {{"from", *last ? **last : "?"}, {"to", std::string(running)}});
      // Returning here leaves the old last version in place, so the next start sees the upgrade
      // again. In the reverse order, a failure between the two writes would lose the announcement
      // for good.
      if (auto marked = store.set_setting(kAnnounce, running); !marked) return marked;
    }
  }
  return store.set_setting(kLastVersion, running);
}

Result<void> announce_once(const store::Store& store) { return announce_once_as(store, cli::kVersion); }

}  // namespace yw::daemon::release_notes
