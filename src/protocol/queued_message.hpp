// queued_message.hpp: a message waiting in an agent's queue, as clients see it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

// A message's text, one immutable string shared by every copy of the record that holds it: an
// agent's record is copied into each event that publishes it, and one message may be tens of
// megabytes.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : none(); }
  std::string_view view() const { return str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  // The string itself when this is its last holder, otherwise a copy; empty afterwards.
  std::string take() &&;

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& none();
  // Never changed while shared; `take` moves it out only from its last holder.
  std::shared_ptr<std::string> text_;
};

struct QueuedMessage {
  std::string id{};
  SharedText text{};
  std::uint32_t image_count = 0;
  std::int64_t created_at = 0;  // Unix ms
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Kind<yw::protocol::SharedText> {
  static bool read(Input& in, protocol::SharedText& out) {
    std::string text;
    if (!in.read_string(text, "a string")) return false;
    out = protocol::SharedText(std::move(text));
    return true;
  }
  static void write(Output& out, const protocol::SharedText& v) { out.string(v.view()); }
};

template <> struct yw::json::Describe<yw::protocol::QueuedMessage> {
  using T = protocol::QueuedMessage;
  static constexpr std::string_view name = "QueuedMessage";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("text", &T::text),
      field("image_count", &T::image_count),
      field("created_at", &T::created_at),
  };
};
