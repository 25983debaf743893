/*
 * Gives every kind of event its JSON fields and joins the kinds into one tagged union, then routes
 * Event's reading, writing and type text through that union. Serializing goes from
 * Event::serialize to Kind<Event>::write and on to the writer for the variant, which uses the
 * tables here. The field tables come first because a specialization has to be declared before
 * anything instantiates it.
 */
#include "protocol/event.hpp"

namespace yw::json {

using E = protocol::Event;

template <> struct Describe<E::AwayChanged> {
  static constexpr std::string_view name = "AwayChanged";
  static constexpr auto fields =
      std::tuple{field("device_id", &E::AwayChanged::device_id), field("status", &E::AwayChanged::status)};
};
template <> struct Describe<E::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{field("info", &E::Hello::info)};
};
template <> struct Describe<E::AgentUpsert> {
  static constexpr std::string_view name = "AgentUpsert";
  static constexpr auto fields = std::tuple{field("agent", &E::AgentUpsert::agent)};
};
template <> struct Describe<E::AgentRemoved> {
  static constexpr std::string_view name = "AgentRemoved";
  static constexpr auto fields = std::tuple{field("agent_id", &E::AgentRemoved::agent_id)};
};
template <> struct Describe<E::Timeline> {
  static constexpr std::string_view name = "Timeline";
  static constexpr auto fields =
      std::tuple{field("agent_id", &E::Timeline::agent_id), field("items", &E::Timeline::items)};
};
template <> struct Describe<E::TextDelta> {
  using T = E::TextDelta;
  static constexpr std::string_view name = "TextDelta";
  // The fields stand in the struct's declaration order, which is the order event objects promise
  // in their text. Moving an entry would change the output.
  static constexpr auto fields = std::tuple{
      field("agent_id", &T::agent_id), field("item_id", &T::item_id), field("seq", &T::seq),
      field("offset", &T::offset),     field("delta", &T::delta),
  };
};
template <> struct Describe<E::JobUpsert> {
  static constexpr std::string_view name = "JobUpsert";
  static constexpr auto fields = std::tuple{field("job", &E::JobUpsert::job)};
};
template <> struct Describe<E::JobRemoved> {
  static constexpr std::string_view name = "JobRemoved";
  static constexpr auto fields = std::tuple{field("job_id", &E::JobRemoved::job_id)};
};
template <> struct Describe<E::JobRunUpsert> {
  static constexpr std::string_view name = "JobRunUpsert";
  static constexpr auto fields = std::tuple{field("run", &E::JobRunUpsert::run)};
};
template <> struct Describe<E::DevicesChanged> {
  static constexpr std::string_view name = "DevicesChanged";
  static constexpr auto fields = std::tuple{field("devices", &E::DevicesChanged::devices)};
};
template <> struct Describe<E::PairingChanged> {
  static constexpr std::string_view name = "PairingChanged";
  static constexpr auto fields = std::tuple{field("pending", &E::PairingChanged::pending)};
};
template <> struct Describe<E::UpdateChanged> {
  static constexpr std::string_view name = "UpdateChanged";
  static constexpr auto fields = std::tuple{field("update", &E::UpdateChanged::update)};
};
template <> struct Describe<E::ShareChanged> {
  static constexpr std::string_view name = "ShareChanged";
  static constexpr auto fields = std::tuple{field("share", &E::ShareChanged::share)};
};

// Describes the variant, not Event itself, but carries the name Event. The key "type" tells the
// kinds apart.
template <> struct Describe<E::Body> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  // Keep these in the order of Event::Body, since type() looks up its text by the variant's index.
  // An AgentUpsert has index 2 and so needs "agent_upsert" as the third entry. A new kind needs an
  // entry here, a field table above and a place in the variant.
  static constexpr auto alternatives = std::tuple{
      alternative<E::AwayChanged>("away_changed", "AwayChanged"),
      alternative<E::Hello>("hello", "Hello"),
      alternative<E::AgentUpsert>("agent_upsert", "AgentUpsert"),
      alternative<E::AgentRemoved>("agent_removed", "AgentRemoved"),
      alternative<E::Timeline>("timeline", "Timeline"),
      alternative<E::TextDelta>("text_delta", "TextDelta"),
      alternative<E::JobUpsert>("job_upsert", "JobUpsert"),
      alternative<E::JobRemoved>("job_removed", "JobRemoved"),
      alternative<E::JobRunUpsert>("job_run_upsert", "JobRunUpsert"),
      alternative<E::DevicesChanged>("devices_changed", "DevicesChanged"),
      alternative<E::PairingChanged>("pairing_changed", "PairingChanged"),
      alternative<E::UpdateChanged>("update_changed", "UpdateChanged"),
      alternative<E::ShareChanged>("share_changed", "ShareChanged"),
  };
};

// Event adds no level of its own: the object read is the tagged body directly, with no "body" key
// around it.
bool Kind<E>::read(Input& in, E& out) { return Kind<E::Body>::read(in, out.body); }
void Kind<E>::write(Output& out, const E& v) { Kind<E::Body>::write(out, v.body); }

}  // namespace yw::json

namespace yw::protocol {

// The text comes from a static table, so the view doesn't depend on this event's lifetime. A
// default Event holds the first alternative and answers "away_changed".
std::string_view Event::type() const { return json::detail::VariantTable<Body>::texts[body.index()]; }

// Uses Kind<Event>::write above, so the text carries the same type word that type() returns.
std::string Event::serialize() const { return json::to_text(*this); }

}  // namespace yw::protocol
