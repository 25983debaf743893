// release_notes.hpp: the notes of the service's own releases, built into the executable, and
// the version bookkeeping of start-up that tells the phones once about a new version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/release_note.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::daemon::release_notes {

// The embedded document: a JSON array of notes.
std::string_view document();

// The document's notes, newest version first; read once, empty when it does not read.
const std::vector<protocol::ReleaseNote>& all();
// The notes not newer than the running version and, with `since`, newer than it (a `since`
// that is no version selects nothing).
std::vector<protocol::ReleaseNote> since(const std::optional<std::string>& since_version);
// The note of exactly the running version's text.
std::optional<protocol::ReleaseNote> current();
// Reads "last_version"; on a first start or an upgrade that has a note, marks
// "update_announce" for the notifier; then records the running version.
Result<void> announce_once(const store::Store& store);

// Only for tests: the same over another document and running version.
std::vector<protocol::ReleaseNote> read_document(std::string_view text);
std::vector<protocol::ReleaseNote> since_in(const std::vector<protocol::ReleaseNote>& notes, std::string_view running,
                                            const std::optional<std::string>& since_version);
Result<void> announce_once_as(const store::Store& store, std::string_view running);

}  // namespace yw::daemon::release_notes
