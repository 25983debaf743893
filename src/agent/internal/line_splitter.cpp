#include "agent/internal/line_splitter.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace yw::agent::internal {
namespace {

Error too_long(std::size_t max_line) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string limit = max_line % kMiB == 0 && max_line > 0
                          ? std::to_string(max_line / kMiB) + " MiB"
                          : std::to_string(max_line) + " bytes";
  return Error("agent output line is longer than " + limit);
}

}  // namespace

LineSplitter LineSplitter::cutting(std::size_t keep_bytes) {
  LineSplitter splitter(0);
  splitter.keep_ = std::max<std::size_t>(keep_bytes, 1);
  return splitter;
}

void LineSplitter::drop_beyond_kept(std::size_t line_bytes) {
  // One byte more than is shown, so the cut can tell whether a character runs past it.
  const std::size_t held = keep_ + 1;
  if (line_bytes <= held) return;
  cut_ += line_bytes - held;
  pending_.resize(start_ + held);
}

Result<std::optional<std::string>> LineSplitter::take(bool at_end) {
  std::string_view rest = std::string_view(pending_).substr(start_);
  auto newline = rest.find('\n', scanned_);
  if (newline == std::string_view::npos) {
    if (keep_ > 0) {
      drop_beyond_kept(rest.size());
      rest = std::string_view(pending_).substr(start_);
    }
    scanned_ = rest.size();
    if (keep_ == 0 && rest.size() > max_line_)
      return std::unexpected(too_long(max_line_));
    if (!at_end || rest.empty()) {
      // Compact now and then instead of moving the rest after every line.
      if (start_ > 0 && start_ >= pending_.size() / 2) {
        pending_.erase(0, start_);
        start_ = 0;
      }
      return std::nullopt;
    }
    auto line = finish(rest.size(), rest.size());
    if (!line) return std::unexpected(std::move(line.error()));
    return std::optional<std::string>(std::move(*line));
  }
  std::size_t length = newline > 0 && rest[newline - 1] == '\r' ? newline - 1 : newline;
  auto line = finish(length, newline + 1);
  if (!line) return std::unexpected(std::move(line.error()));
  return std::optional<std::string>(std::move(*line));
}

Result<std::string> LineSplitter::finish(std::size_t length, std::size_t consumed) {
  std::string_view text = std::string_view(pending_).substr(start_, length);
  if (keep_ == 0 && text.size() > max_line_)
    return std::unexpected(too_long(max_line_));
  const bool cut = keep_ > 0 && (cut_ > 0 || text.size() > keep_);
  if (cut) {
    const std::string_view shown = text::cut_at_boundary(text, keep_);
    cut_ += text.size() - shown.size();
    text = shown;
  }
  if (!text::is_valid_utf8(text)) return fail("agent output is not valid UTF-8");
  std::string line(text);
  if (cut) line += "\xE2\x80\xA6 [" + std::to_string(cut_) + " bytes cut]";
  start_ += consumed;
  scanned_ = 0;
  cut_ = 0;
  if (start_ == pending_.size()) {
    pending_.clear();
    start_ = 0;
  }
  release_room();
  return line;
}

void LineSplitter::release_room() {
  // Ordinary lines never grow the buffer this far and keep it as it is. The rest is copied
  // only when it fills a quarter of the room at most, so what is copied is paid for by the
  // lines taken before it, not once per line of a long chunk.
  const std::size_t rest_bytes = pending_.size() - start_;
  if (pending_.capacity() <= kRoomKept || rest_bytes > pending_.capacity() / 4) return;
  std::string rest(std::string_view(pending_).substr(start_));
  pending_.swap(rest);
  start_ = 0;
}

}  // namespace yw::agent::internal
