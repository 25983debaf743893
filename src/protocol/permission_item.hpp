// permission_item.hpp: a request on which an agent waits for its owner: a tool to allow, a plan
// to approve or questions to answer. Clients answer it by `request_id`, repeating `digest`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/permission_kind.hpp"
#include "protocol/tool_call.hpp"

namespace yw::protocol {

// An optional value on the heap: a single empty pointer while absent, copied deeply.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  // Not explicit, so a plain T can be assigned to a Boxed field directly.
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  // A moved-from Boxed is empty, since a moved unique_ptr is null.
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    // The copy is built before the old value is released, so a throwing copy leaves this object as
    // it was.
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Needs a value: like operator->, it does not check, and using it while empty is undefined
  // behaviour. Test has_value() first.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Replaces whatever was held with a default-built T. The reference lasts until the next emplace,
  // reset or assignment.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  // Compares the contents, not the addresses. Two empty boxes are equal, and the has_value test
  // keeps an empty one from being dereferenced.
  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<T> p_;
};

// The request in plain words for people; the producer chooses the wording.
struct PermissionHuman {
  std::optional<std::string> kind{};
  std::optional<std::string> effect_kind{};
  std::string sentence{};
  std::optional<std::string> effect{};
  friend bool operator==(const PermissionHuman&, const PermissionHuman&) = default;
};

struct QuestionOption {
  std::string label{};
  std::optional<std::string> description{};
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

struct Question {
  std::string question{};
  std::optional<std::string> header{};
  std::vector<QuestionOption> options{};
  bool multi_select = false;
  friend bool operator==(const Question&, const Question&) = default;
};

// Equality covers every field, the resolution included, so a request and its resolved copy differ.
struct PermissionItem {
  std::optional<std::string> digest{};
  std::string request_id{};
  Boxed<PermissionHuman> human{};
  // The initial value serves only items built in code; JSON must carry `kind`, as its field has no
  // Default.
  PermissionKind kind = PermissionKind::kTool;
  std::string tool_name{};
  std::string title{};
  std::optional<ToolDetail> detail{};
  std::vector<Question> questions{};                 // empty unless kind is question
  json::Value input{};                               // the tool's input exactly as the agent gave it
  std::optional<PermissionResolution> resolution{};  // none while the request waits
  friend bool operator==(const PermissionItem&, const PermissionItem&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

// null reads as empty, like std::optional.
template <class T>
struct Kind<protocol::Boxed<T>> {
  static bool read(Input& in, protocol::Boxed<T>& out) {
    bool was_null = false;
    // The result and the flag say different things: false means the read failed, while `was_null`
    // tells an explicit null from a value still to be read.
    if (!in.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // The box is filled in place, so after a failed read it is non-empty and may hold a half-read
    // value. Use `out` only when true is returned.
    return Kind<T>::read(in, out.emplace());
  }
  static void write(Output& out, const protocol::Boxed<T>& v) {
    if (v) {
      Kind<T>::write(out, *v);
    } else {
      out.null();
    }
  }
};

template <>
struct Describe<protocol::PermissionHuman> {
  using T = protocol::PermissionHuman;
  static constexpr std::string_view name = "PermissionHuman";
  // Only `sentence` is required. The other keys vanish when empty, so a record with just a
  // sentence is written as {"sentence":"s"}.
  static constexpr auto fields = std::tuple{
      field("kind", &T::kind, Default{}, OmitWhenNone{}),
      field("effect_kind", &T::effect_kind, Default{}, OmitWhenNone{}),
      field("sentence", &T::sentence),
      field("effect", &T::effect, Default{}, OmitWhenNone{}),
  };
};

template <>
struct Describe<protocol::QuestionOption> {
  using T = protocol::QuestionOption;
  static constexpr std::string_view name = "QuestionOption";
  // Without OmitWhenNone an absent description is written as null, yet a missing key is accepted
  // on reading.
  static constexpr auto fields = std::tuple{field("label", &T::label), field("description", &T::description)};
};

template <>
struct Describe<protocol::Question> {
  using T = protocol::Question;
  static constexpr std::string_view name = "Question";
  // `options` must be present but may be empty; a missing `header` reads as none and a missing
  // `multi_select` as false.
  static constexpr auto fields = std::tuple{
      field("question", &T::question),
      field("header", &T::header),
      field("options", &T::options),
      field("multi_select", &T::multi_select, Default{}),
  };
};

template <>
struct Describe<protocol::PermissionItem> {
  using T = protocol::PermissionItem;
  static constexpr std::string_view name = "PermissionItem";
  // Text output follows this order, so moving an entry changes the written form. Absent `digest`
  // and `human` lose their keys, while absent `detail` and `resolution` are written as null. A
  // missing `questions` reads as an empty list, but null is refused. `input` must be present,
  // though null is a valid value for it.
  static constexpr auto fields = std::tuple{
      field("digest", &T::digest, Default{}, OmitWhenNone{}),
      field("request_id", &T::request_id),
      field("human", &T::human, Default{}, OmitWhenNone{}),
      field("kind", &T::kind),
      field("tool_name", &T::tool_name),
      field("title", &T::title),
      field("detail", &T::detail),
      field("questions", &T::questions, Default{}),
      field("input", &T::input),
      field("resolution", &T::resolution),
  };
};

}  // namespace yw::json
