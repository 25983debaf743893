/*
 * Converts between items of this computer's timeline and the entries that cross the sharing link.
 * entry_from_item goes outward and entry_to_item inward; what the inward path files is marked
 * Where::kThere, and the outward path refuses that mark, so a received entry is not sent back.
 * Received ids, texts and agent names are checked or cleaned on the way in, while the outward path
 * just cuts the text and leaves stripping to relay_text.
 */
#include "share/entry.hpp"

#include "core/text.hpp"

namespace yw::share {

namespace {

using protocol::Where;

// 1 to 160 printable ASCII characters: ids that go into item ids and turn ids as they are.
bool printable_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    // Bytes above 127 fail whether char is signed or not: they are either negative, so below '!',
    // or above '~'. A space comes just before '!' and fails too.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool blank(std::string_view text) { return text::trim(text).empty(); }

constexpr std::string_view kGapEnglish =
    "Part of the shared conversation is missing here: the link was down for longer than the host keeps it.";
constexpr std::string_view kGapTurkish =
    "Payla\u015f\u0131lan konu\u015fman\u0131n bir b\u00f6l\u00fcm\u00fc burada yok: ba\u011flant\u0131, kar\u015f\u0131 "
    "bilgisayar\u0131n saklad\u0131\u011f\u0131ndan daha uzun s\u00fcre kesik kald\u0131.";

std::string cleaned_agent_text(std::string_view text) {
  // Stripping comes first, so dropped controls do not use up the 40.
  return std::string(text::cut_at_boundary(strip_controls(text), 40));
}

}  // namespace

std::string_view gap_text(bool english) { return english ? kGapEnglish : kGapTurkish; }

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // decode_next moves pos past what it read, so start to pos spans one character, copied with its
  // bytes unchanged. The loop ends only if pos also moves over bytes that do not decode.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    auto c = text::decode_next(text, pos);
    if (!c) continue;  // not UTF-8: dropped like a control
    if (text::is_control(*c) && *c != U'\t' && *c != U'\n') continue;
    out.append(text, start, pos - start);
  }
  return out;
}

std::string relay_text(std::string_view text) { return timeline::truncate_text(strip_controls(text), kRelayTextBytes); }

std::optional<protocol::SharedEntry> entry_from_item(const protocol::TimelineItem& item, const protocol::ShareAgent& agent,
                                                     Where asked_by) {
  if (item.share && item.share->on == Where::kThere) return std::nullopt;
  protocol::SharedEntry entry{.id = item.id, .at = item.updated_at, .turn = item.turn_id};
  if (const auto* user = std::get_if<protocol::item::UserMessage>(&item.kind)) {
    // A message with a source was not typed here: "job:1" is one such, and "share" is what
    // entry_to_item writes.
    if (user->source) return std::nullopt;
    entry.kind = protocol::SharedPerson{timeline::truncate_text(user->text, kEntryTextBytes)};
    return entry;
  }
  if (const auto* reply = std::get_if<protocol::item::AssistantMessage>(&item.kind)) {
    // A streaming reply would go out half written; the same item passes once streaming is false.
    if (reply->streaming || blank(reply->text)) return std::nullopt;
    entry.kind = protocol::SharedReply{.agent = agent, .asked_by = asked_by,
                                       .text = timeline::truncate_text(reply->text, kEntryTextBytes)};
    return entry;
  }
  return std::nullopt;
}

protocol::SharedEntry gap_entry(std::string id, std::int64_t at) {
  return protocol::SharedEntry{.id = std::move(id), .at = at, .turn = std::nullopt,
                               .kind = protocol::SharedNote{.code = std::string(kGapCode), .text = std::string(gap_text(true))}};
}

std::optional<protocol::TimelineItem> entry_to_item(const protocol::SharedEntry& entry, std::string_view chat_id,
                                                    std::int64_t now) {
  // Recognised by code alone, and the note's own text is ignored. A note with any other code
  // leaves text null below and is dropped.
  if (const auto* note = std::get_if<protocol::SharedNote>(&entry.kind); note && note->code == kGapCode) {
    if (!printable_id(entry.id)) return std::nullopt;
    return protocol::TimelineItem{.id = "share-" + entry.id,
                                  .agent_id = std::string(chat_id),
                                  .created_at = now,
                                  .updated_at = now,
                                  .kind = protocol::item::Notice{.level = protocol::NoticeLevel::kWarning,
                                                                 .code = std::string(kGapCode),
                                                                 .text = std::string(gap_text(false))},
                                  .share = protocol::ShareMark{.on = Where::kThere}};
  }
  // Points into entry, so nothing is copied before the cut; it stays null for kinds that are not
  // filed.
  const std::string* text = nullptr;
  if (const auto* person = std::get_if<protocol::SharedPerson>(&entry.kind)) text = &person->text;
  const auto* reply = std::get_if<protocol::SharedReply>(&entry.kind);
  if (reply != nullptr) text = &reply->text;
  if (text == nullptr || !printable_id(entry.id)) return std::nullopt;
  // The first cut bounds the work of stripping a long received text. The blank test has to follow,
  // so that a text made up of controls alone is dropped as well.
  std::string clean = timeline::truncate_text(strip_controls(timeline::truncate_text(*text, kRelayTextBytes)),
                                              kEntryTextBytes);
  if (blank(clean)) return std::nullopt;

  // Both times are the moment of filing; entry.at, the sender's time, is not used.
  protocol::TimelineItem item{.id = "share-" + entry.id,
                              .agent_id = std::string(chat_id),
                              .created_at = now,
                              .updated_at = now,
                              .share = protocol::ShareMark{.on = Where::kThere}};
  // A bad turn id costs the item its turn, not its place in the chat.
  if (entry.turn && printable_id(*entry.turn)) item.turn_id = entry.turn;
  if (reply == nullptr) {
    item.kind = protocol::item::UserMessage{.text = std::move(clean), .image_count = 0, .source = "share"};
  } else {
    item.kind = protocol::item::AssistantMessage{.text = std::move(clean), .streaming = false};
    // The sides swap on arrival: the sender's kHere is this computer's kThere, and the other way
    // round.
    item.share->asked_by = reply->asked_by == Where::kHere ? Where::kThere : Where::kHere;
    item.share->agent = protocol::ShareAgent{.provider = cleaned_agent_text(reply->agent.provider),
                                             .name = cleaned_agent_text(reply->agent.name)};
  }
  return item;
}

}  // namespace yw::share
