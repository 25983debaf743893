#include "protocol/server_frame.hpp"

#include <algorithm>

namespace yw::json {

using F = protocol::ServerFrame;

template <> struct Describe<F::Response> {
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{field("id", &F::Response::id), field("result", &F::Response::result)};
};
template <> struct Describe<F::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("id", &F::Error::id), field("error", &F::Error::error)};
};
template <> struct Describe<F::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = std::tuple{field("event", &F::Event::event)};
};
template <> struct Describe<F::Body> {
  static constexpr std::string_view name = "ServerFrame";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = std::tuple{
      alternative<F::Response>("response", "Response"),
      alternative<F::Error>("error", "Error"),
      alternative<F::Event>("event", "Event"),
  };
};

bool Kind<F>::read(Input& in, F& out) { return Kind<F::Body>::read(in, out.body); }
void Kind<F>::write(Output& out, const F& v) { Kind<F::Body>::write(out, v.body); }

}  // namespace yw::json

namespace yw::protocol {

std::string ServerFrame::serialize() const { return json::to_text(*this); }

namespace {
// What an event's frame likely takes, so that its text is written without moving as it grows:
// a text delta's is its strings and a fixed rest (an eighth more for escapes), most others
// are small.
std::size_t likely_frame_bytes(const Event& event) {
  if (const auto* delta = std::get_if<Event::TextDelta>(&event.body))
    return 128 + delta->agent_id.size() + delta->item_id.size() + delta->delta.size() + delta->delta.size() / 8;
  return 256;
}
}  // namespace

Result<std::string> event_frame_text(const Event& event, std::size_t room) {
  std::string text;
  text.reserve(std::max(room, likely_frame_bytes(event)));
  text = R"({"kind":"event","event":)";
  {
    json::Output out(text);  // the text is complete once the cursor is gone
    json::Kind<Event>::write(out, event);
    if (out.failed()) return fail(out.error());
  }
  text += '}';
  return text;
}

}  // namespace yw::protocol
