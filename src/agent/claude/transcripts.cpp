/*
 * Finds Claude Code session files, sums each up for a list, and turns a chosen one into timeline
 * entries. Listing gathers candidate files, sorts them by time and summarises them one after
 * another until the limit is met; a summary reads just the two ends of a file. Reading a session
 * checks its id, searches the project folders for the file, takes the same summary and then walks
 * the file line by line. Tool calls become entries first, and results on later lines are attached
 * to them through a map from call id to entry index. Lines that do not parse are skipped.
 */
#include "agent/claude/transcripts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "agent/claude/tools.hpp"
#include "agent/internal/file_time.hpp"
#include "agent/internal/line_reader.hpp"
#include "agent/json_helpers.hpp"
#include "core/text.hpp"

namespace yw::agent::transcript {

namespace fs = std::filesystem;
namespace item = protocol::item;

namespace {

// The head covers 256 KiB and the tail 192 KiB, which bounds the cost of a summary however long
// the session is. In a file longer than both together, a title record in the middle is not seen.
constexpr std::size_t kHeadBytes = 262144;
constexpr std::size_t kTailBytes = 196608;

// A missing key, or a value that is not a boolean, counts as false.
bool is_true(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->if_bool() && *v->if_bool();
}

// Up to `limit` bytes of `fd` from `offset`; nothing on a read error.
std::optional<std::string> read_bytes(int fd, off_t offset, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    // pread takes an explicit offset and leaves the file position alone. It may return fewer bytes
    // than asked for, so the loop goes on from `done` until the limit or the end of the file.
    const ssize_t n = ::pread(fd, out.data() + done, limit - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// Lines split at "\n", one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep that string alive while it uses them.
  // "a\r\nb\n" gives "a" and "b": a final newline adds no empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Owns one descriptor and closes it on scope exit. A failed open leaves -1, which callers must
// test before reading. Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The pointer refers into `line` and is valid only while that value lives. Null means that there
// is no message object or that it has no content.
const json::Value* message_content(const json::Value& line) {
  const json::Value* message = line.find("message");
  if (!message || !message->is_object()) return nullptr;
  return message->find("content");
}

std::uint32_t image_blocks(const json::Array& blocks) {
  std::uint32_t n = 0;
  for (const json::Value& block : blocks) {
    const std::string* type = block.find_string("type");
    if (type && *type == "image") ++n;
  }
  return n;
}

// Accepts hex digits and "-" alone, so an accepted id holds no slash or dot when it becomes part
// of a file name: "a1b2" passes, "../etc" does not. The empty check is needed because all_of is
// true for an empty range.
bool is_session_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

}  // namespace

fs::path claude_projects_dir(const fs::path& home) { return home / ".claude" / "projects"; }

std::string project_folder_name(std::string_view working_folder) {
  std::string name;
  name.reserve(working_folder.size());
  std::size_t pos = 0;
  while (pos < working_folder.size()) {
    const char c = working_folder[pos];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
      ++pos;
      continue;
    }
    // decode_next moves `pos` past a whole character, so a letter of several bytes gives one "-"
    // and not one per byte: "/Ç" becomes "--".
    text::decode_next(working_folder, pos);
    name += '-';
  }
  return name;
}

void scan_title_line(std::string_view line, TitleSlots& slots) {
  std::string_view key, type;
  std::optional<std::string>* slot = nullptr;
  // These substring searches are a cheap filter that spares most lines a JSON parse here. A match
  // may come from elsewhere in the line, so the parsed "type" is checked again below before a slot
  // is written.
  if (line.find("\"custom-title\"") != std::string_view::npos) {
    key = "customTitle", type = "custom-title", slot = &slots.custom_title;
  } else if (line.find("\"ai-title\"") != std::string_view::npos) {
    key = "aiTitle", type = "ai-title", slot = &slots.ai_title;
  } else if (line.find("\"type\":\"summary\"") != std::string_view::npos) {
    key = "summary", type = "summary", slot = &slots.summary;
  } else {
    return;
  }
  auto parsed = json::parse(line);
  if (!parsed) return;
  const std::string* text = parsed->find_string(key);
  const std::string* actual = parsed->find_string("type");
  // A record whose text is missing or not a string leaves the slot as it was, so a bad later
  // record does not erase a good earlier title.
  if (!text || !actual || *actual != type) return;
  *slot = *text;
}

std::optional<std::string> user_content_text(const json::Value& content) {
  const json::Array* blocks = content.if_array();
  if (!blocks) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json::Value& block : *blocks) {
    const std::string* type = block.find_string("type");
    const std::string* text = block.find_string("text");
    if (!type || *type != "text" || !text) continue;
    auto cleaned = clean_user_text(*text);
    if (!cleaned) continue;
    // The separator goes in only after a first kept block, so blocks that are skipped or cleaned
    // away leave no empty lines.
    if (any) joined += '\n';
    joined += *cleaned;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<TranscriptSummary> claude_summary(const fs::path& path, std::int64_t modified_ms) {
  if (!path.has_filename()) return std::nullopt;
  std::string session_id = text::to_valid_utf8(path.stem().native());

  std::optional<std::string> cwd, entrypoint, first_user;
  TitleSlots titles;
  {
    Fd file(path);
    if (file.fd < 0) return std::nullopt;
    auto head = read_bytes(file.fd, 0, kHeadBytes);
    if (!head) return std::nullopt;
    const std::string text = text::to_valid_utf8(*head);
    // The last line of the head may be cut in the middle; it then fails to parse and is skipped.
    for (std::string_view line : split_lines(text)) {
      scan_title_line(line, titles);
      // Title records may still follow once the three fields are known, so the line scan above
      // goes on while this second parse is saved.
      if (cwd && entrypoint && first_user) continue;
      auto parsed = json::parse(line);
      if (!parsed) continue;
      if (!cwd) cwd = json_str(*parsed, "cwd");
      if (!entrypoint) entrypoint = json_str(*parsed, "entrypoint");
      if (!first_user) {
        const std::string* type = parsed->find_string("type");
        // Meta lines cannot supply the first user text, though their "cwd" and "entrypoint" have
        // already been taken above.
        if (type && *type == "user" && !is_true(*parsed, "isMeta")) {
          if (const json::Value* content = message_content(*parsed)) {
            if (const std::string* s = content->if_string()) first_user = clean_user_text(*s);
            else if (content->is_array()) first_user = user_content_text(*content);
          }
        }
      }
    }
  }
  if (entrypoint != "sdk-cli") {
    // Titles are often appended late: the tail is scanned too. A short file is seen twice,
    // which the slots make harmless.
    Fd file(path);
    if (file.fd >= 0) {
      const off_t length = ::lseek(file.fd, 0, SEEK_END);
      const std::size_t size = length < 0 ? 0 : static_cast<std::size_t>(length);
      // A file of 300000 bytes is read from offset 103392, a shorter one than the tail size from
      // 0.
      const std::size_t start = size >= kTailBytes ? size - kTailBytes : 0;
      if (auto tail = read_bytes(file.fd, static_cast<off_t>(start), kTailBytes)) {
        const std::string text = text::to_valid_utf8(*tail);
        auto lines = split_lines(text);
        // When the tail starts inside the file, its first line is probably the end of a cut
        // record, so it is passed over. The head was scanned first, so a record found here
        // replaces an earlier one of its kind.
        for (std::size_t i = start != 0 ? 1 : 0; i < lines.size(); ++i) scan_title_line(lines[i], titles);
      }
    }
  }
  std::optional<std::string> title;
  // The order of this list is the order of preference. A candidate for which title_text gives
  // nothing falls through to the next, down to the first user text.
  for (const auto* candidate : {&titles.custom_title, &titles.ai_title, &titles.summary, &first_user}) {
    if (*candidate && (title = title_text(**candidate))) break;
  }
  if (!title || !cwd) return std::nullopt;
  return TranscriptSummary{.session_id = std::move(session_id),
                           .cwd = *std::move(cwd),
                           .title = *std::move(title),
                           .source = std::move(entrypoint),
                           .modified_ms = modified_ms};
}

std::vector<TranscriptSummary> list_claude_sessions(const fs::path& home, std::optional<std::string_view> working_folder,
                                                    std::size_t limit) {
  std::vector<TranscriptSummary> kept;
  // The check in the last loop compares the size after adding an entry, so a limit of 0 would
  // never match there and everything would be returned.
  if (limit == 0) return kept;
  const fs::path projects = claude_projects_dir(home);
  std::vector<fs::path> folders;
  std::error_code ec;
  if (working_folder) {
    // "/work/app/" is the folder "/work/app": Claude Code names it without the end slash.
    std::string_view folder = *working_folder;
    while (folder.size() > 1 && (folder.ends_with('/') || folder.ends_with('\\'))) folder.remove_suffix(1);
    folders.push_back(projects / project_folder_name(folder));
  } else {
    fs::directory_iterator it(projects, ec);
    if (ec) return kept;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      folders.push_back(it->path());
    }
  }

  struct Candidate {
    std::int64_t ms;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const fs::path& folder : folders) {
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened, or an entry that is no folder, adds no candidates and does
    // not stop the others.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      // The extension is compared with its case, and files whose name starts with "agent-" are
      // passed over before they are opened.
      if (path.extension() != ".jsonl" || path.stem().native().starts_with("agent-")) continue;
      auto ms = internal::modified_ms(path);
      if (!ms) continue;
      candidates.push_back({*ms, path});
    }
  }
  // Sorting by file time before any summary is made lets the next loop stop early, so older files
  // need not be opened once the limit is reached.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.ms > b.ms; });

  for (const Candidate& c : candidates) {
    auto summary = claude_summary(c.path, c.ms);
    if (!summary || summary->source == "sdk-cli") continue;
    // Several working folders can map to one project folder name, so the folder recorded in the
    // session decides. Rejected sessions do not count towards the limit.
    if (working_folder && !same_folder(summary->cwd, *working_folder)) continue;
    kept.push_back(*std::move(summary));
    if (kept.size() == limit) break;
  }
  return kept;
}

Result<ImportedTranscript> read_claude_session(const fs::path& home, std::string_view session_id) {
  const std::string id(session_id);
  // This check must come before the id is used to build a path.
  if (!is_session_id(id)) return fail("not a Claude session id: " + id);
  const fs::path projects = claude_projects_dir(home);
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return fail("cannot read " + projects.string(), Error(ec.message()));
  std::optional<fs::path> found;
  // The caller gives no working folder, so each project folder is tried in turn and the first one
  // that holds the file wins.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / (id + ".jsonl");
    if (fs::is_regular_file(candidate, ec)) {
      found = std::move(candidate);
      break;
    }
  }
  if (!found) return fail("no Claude session " + id);

  // The file time goes into the summary and also dates entries whose line has no usable timestamp;
  // 0 is used when it cannot be read.
  const std::int64_t file_ms = internal::modified_ms(*found).value_or(0);
  auto summary = claude_summary(*found, file_ms);
  // A summary needs both a title and a recorded working folder, so this also ends the read of a
  // session that has text but no "cwd".
  if (!summary) return fail("session " + id + " has no messages");
  auto reader = internal::LineReader::open(*found);
  if (!reader) return std::unexpected(std::move(reader.error()));

  ImportedTranscript out{.summary = *std::move(summary)};
  std::vector<TranscriptItem>& items = out.items;
  // The newest tool call of each id, which a tool result completes.
  std::unordered_map<std::string, std::size_t> calls;
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) break;  // a read error ends the file: the read is not retried
    const std::string& text = **next;
    // Here a line with invalid UTF-8 is skipped whole, while the summary repairs the bytes first.
    if (!text::is_valid_utf8(text)) continue;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object() || is_true(*parsed, "isSidechain") || is_true(*parsed, "isMeta")) continue;
    const json::Value* content = message_content(*parsed);
    const std::string* type = parsed->find_string("type");
    if (!content || !type || (*type != "assistant" && *type != "user")) continue;
    std::int64_t at = file_ms;
    if (const std::string* stamp = parsed->find_string("timestamp")) at = parse_timestamp_ms(*stamp).value_or(file_ms);

    if (*type == "assistant") {
      const json::Array* blocks = content->if_array();
      if (!blocks) continue;
      for (const json::Value& block : *blocks) {
        const std::string* kind = block.find_string("type");
        if (!kind) continue;
        if (*kind == "thinking") {
          const std::string* thinking = block.find_string("thinking");
          if (thinking && !text::trim(*thinking).empty())
            items.push_back({at, item::Reasoning{.text = *thinking, .streaming = false}});
        } else if (*kind == "tool_use") {
          std::string name = json_str(block, "name").value_or(std::string{});
          const json::Value* input_member = block.find("input");
          const json::Value input = input_member ? *input_member : json::Value();
          if (name == "TodoWrite") {
            if (auto list = claude::todos(input)) {
              items.push_back({at, item::Todo{.items = *std::move(list)}});
              continue;
            }
          }
          protocol::ToolCall call;
          call.call_id = json_str(block, "id").value_or(std::string{});
          call.detail = claude::tool_detail(name, input);
          call.name = std::move(name);
          // Completed is the starting state, so a call whose result never appears stays completed;
          // a result marked as an error changes it to failed.
          call.status = protocol::ToolStatus::kCompleted;
          // The map holds an index and not a pointer, because `items` may move its elements as it
          // grows. A repeated id points to the newer call, which then receives the result.
          calls[call.call_id] = items.size();
          items.push_back({at, std::move(call)});
        } else if (*kind == "text") {
          const std::string* said = block.find_string("text");
          if (said && !text::trim(*said).empty()) {
            items.push_back({at, item::AssistantMessage{.text = *said, .streaming = false}});
            out.last_reply = *said;
          }
        }
      }
      continue;
    }

    if (const std::string* said = content->if_string()) {
      if (auto cleaned = clean_user_text(*said)) {
        items.push_back({at, item::UserMessage{.text = *std::move(cleaned), .image_count = 0, .source = std::nullopt}});
        ++out.user_messages;
      }
    } else if (const json::Array* blocks = content->if_array()) {
      // A user line may hold typed text, tool results or both. Only cleaned text makes an entry
      // and counts as a message; results change calls already in the list.
      if (auto cleaned = user_content_text(*content)) {
        items.push_back({at, item::UserMessage{.text = *std::move(cleaned),
                                               .image_count = image_blocks(*blocks),
                                               .source = std::nullopt}});
        ++out.user_messages;
      }
      for (const json::Value& block : *blocks) {
        const std::string* kind = block.find_string("type");
        const std::string* call_id = block.find_string("tool_use_id");
        if (!kind || *kind != "tool_result" || !call_id) continue;
        auto found_call = calls.find(*call_id);
        if (found_call == calls.end()) continue;
        // The get cannot throw, since the map is filled only with the positions of ToolCall
        // entries.
        auto& call = std::get<protocol::ToolCall>(items[found_call->second].kind);
        const json::Value* result = block.find("content");
        std::optional<std::string> output = result ? claude::content_text(*result) : std::nullopt;
        call.detail = with_output(std::move(call.detail), output);
        if (is_true(block, "is_error")) call.status = protocol::ToolStatus::kFailed;
      }
    }
  }
  // Trimming has to wait until the whole file is read: removing entries from the front earlier
  // would shift the indexes in `calls`. The message count and last reply still cover the whole
  // session.
  if (items.size() > kMaxImportedItems)
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - kMaxImportedItems));
  return out;
}

}  // namespace yw::agent::transcript
