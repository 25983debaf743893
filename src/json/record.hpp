// record.hpp: declaring JSON records, enumerations and tagged records once, and reading and
// writing them by the one set of rules with the exact failure texts.
//
// RECORDS. A record is a default-constructible struct; its member initializers are the
// defaults. Declare its keys in declaration order (which is also the array form's order):
//
//   struct QueuedMessage {
//     std::string id;
//     std::string text;
//     std::uint32_t image_count = 0;
//     std::optional<std::string> source;
//   };
//   template <> struct yw::json::Describe<QueuedMessage> {
//     static constexpr std::string_view name = "QueuedMessage";   // "struct QueuedMessage"
//     static constexpr auto fields = std::tuple{
//         json::field("id", &QueuedMessage::id),
//         json::field("text", &QueuedMessage::text),
//         json::field("image_count", &QueuedMessage::image_count, json::Default{}),
//         json::field("source", &QueuedMessage::source, json::OmitWhenNone{}),
//     };
//   };
//
// Reading words, from the options of field():
//   (none)            required; "missing field `id`" when absent. For a std::optional member
//                     this is `optional`: absent or null is none, but the array form must
//                     hold the element (null for none).
//   Default{}         `defaulted`: absent, or left off the end of the array form, keeps the
//                     member's initializer. null still fails unless the member is optional
//                     (with std::optional this is `optional, defaulted: none`).
//   ignored("key")    in place of field(): the key is accepted and its value dropped.
// Writing words (default `always`; an optional none is written as null):
//   OmitWhenNone{}, OmitWhenFalse{}, OmitWhenEmpty{} (text, list, map), OmitWhenZero{},
//   NotWritten{}.
// Record-level options, as further members of Describe:
//   static constexpr bool deny_unknown_fields = true;  // "unknown field `x`, expected ..."
//   static constexpr bool object_only = true;          // no array form
//   static constexpr bool never_written = true;        // only read (request params): no
//                                                      // writer is made, writing it is a
//                                                      // compile error
// A record has at most 256 keys (checked when it is declared to the engine).
//
// ENUMERATIONS without fields: an `enum class` whose enumerators count from 0 in the order of
// their texts, written as the text and read from the text or a one-key object {"text":null}:
//
//   enum class AccessMode { kReadOnly, kAsk, kAuto, kFull };
//   template <> struct yw::json::Describe<AccessMode> {
//     static constexpr std::string_view name = "AccessMode";
//     static constexpr std::string_view texts[] = {"read_only", "ask", "auto", "full"};
//   };
//   json::text_of(AccessMode::kAsk) == "ask"; json::from_text_of<AccessMode>("ask").
// With `static constexpr bool positions_in_content = true;` an enumeration (or a tagged
// record's tag) read from buffered content, a field of a tagged record's alternative, may
// also be given as its position: "invalid value: integer `9`, expected variant index
// 0 <= i < 5" past the end.
//
// TAGGED RECORDS (internally tagged, the tag key inside the object): a std::variant whose
// alternatives are records, declared in the variant's order. alternative<T>(text, "Name")
// is a variant with fields of its own ("struct variant Schedule::Cron"); alternative<T>(text)
// wraps the record T, whose keys stand beside the tag ("struct ToolCall"). A record with no
// fields (or std::monostate) is a variant without fields.
//
//   using Schedule = std::variant<ManualSchedule, CronSchedule, OnceSchedule>;
//   template <> struct yw::json::Describe<Schedule> {
//     static constexpr std::string_view name = "Schedule";
//     static constexpr std::string_view tag = "type";
//     static constexpr auto alternatives = std::tuple{
//         json::alternative<ManualSchedule>("manual", "Manual"),
//         json::alternative<CronSchedule>("cron", "Cron"),
//         json::alternative<OnceSchedule>("once", "Once")};
//   };
// UNTAGGED: the same with `static constexpr bool untagged = true;` and no tag; each
// alternative is tried in order. A std::variant used as two different enumerations must be
// given distinct alternative types.
//
// VALUE KINDS: bool, every integer width (range refused with "invalid value: integer `-1`,
// expected u64"), float and double, std::string, std::optional, std::vector, std::set,
// std::unordered_set, std::map / std::unordered_map from std::string, std::pair, json::Value
// (any JSON value), json::RawJson (a value kept as its exact text), records, enumerations,
// tagged records; std::filesystem::path in json/path.hpp. Another kind is added by
// specializing Kind<T> with `static bool read(Input&, T&)` and
// `static void write(Output&, const T&)` written against input.hpp and output.hpp; a failure
// is `return in.fail("message")`.
//
// READING AND WRITING:
//   from_text<T>(text)    JSON text (a stored column, a frame, a body); the whole input is
//                         one value; messages end with " at line L column C".
//   from_value<T>(value)  a value tree (client params): keys in byte order, repeated keys
//                         already collapsed, no positions.
//   read_text / read_value: the same with the ReadError (message, position, key path).
//   to_text(x)            compact text, keys in declaration order (events, stored columns).
//   to_value(x)           a value tree, objects sorted by key (method replies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/input.hpp"
#include "json/output.hpp"
#include "json/value.hpp"

namespace yw::json {

template <class T>
struct Describe;

template <class T>
struct Kind;

// ---- declaration vocabulary ----

struct Default {};
struct OmitWhenNone {};
struct OmitWhenFalse {};
struct OmitWhenEmpty {};
struct OmitWhenZero {};
struct NotWritten {};

enum class Presence : std::uint8_t { kRequired, kOptional, kDefaulted, kIgnored };
enum class WriteRule : std::uint8_t {
  kAlways, kOmitWhenNone, kOmitWhenFalse, kOmitWhenEmpty, kOmitWhenZero, kNotWritten
};

// A value held as its exact JSON text.
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class C, class M>
struct FieldDecl {
  using Record = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
  WriteRule write;
};

struct IgnoredDecl {
  std::string_view key;
};

template <class C, class M, class... Options>
constexpr FieldDecl<C, M> field(std::string_view key, M C::*member, Options...) {
  constexpr bool defaulted = (std::is_same_v<Options, Default> || ...);
  Presence presence = defaulted                   ? Presence::kDefaulted
                      : detail::is_optional<M> ? Presence::kOptional
                                               : Presence::kRequired;
  WriteRule write = WriteRule::kAlways;
  if constexpr ((std::is_same_v<Options, OmitWhenNone> || ...)) write = WriteRule::kOmitWhenNone;
  if constexpr ((std::is_same_v<Options, OmitWhenFalse> || ...)) write = WriteRule::kOmitWhenFalse;
  if constexpr ((std::is_same_v<Options, OmitWhenEmpty> || ...)) write = WriteRule::kOmitWhenEmpty;
  if constexpr ((std::is_same_v<Options, OmitWhenZero> || ...)) write = WriteRule::kOmitWhenZero;
  if constexpr ((std::is_same_v<Options, NotWritten> || ...)) write = WriteRule::kNotWritten;
  return FieldDecl<C, M>{key, member, presence, write};
}

constexpr IgnoredDecl ignored(std::string_view key) { return IgnoredDecl{key}; }

template <class T>
struct AlternativeDecl {
  using Type = T;
  std::string_view text;
  std::string_view name;  // empty: T is a record of its own
};

template <class T>
constexpr AlternativeDecl<T> alternative(std::string_view text, std::string_view name = {}) {
  return AlternativeDecl<T>{text, name};
}

// ---- the generic engine (record.cpp) ----

namespace detail {

using ReadFn = bool (*)(Input&, void*);
using WriteFn = void (*)(Output&, const void*);
using OmitFn = bool (*)(const void*);

struct FieldInfo {
  std::string_view key;
  Presence presence;
  ReadFn read;
  WriteFn write;
  OmitFn omit;  // nullptr: always written
};

struct RecordInfo {
  std::string_view owner;  // the enumeration of a struct variant, else empty
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool deny_unknown = false;
  bool object_only = false;
};

struct AlternativeInfo {
  std::string_view text;
  ReadFn read;
  WriteFn write;  // the alternative's keys only (tagged) or its whole value (untagged)
};

struct VariantInfo {
  std::string_view name;
  std::string_view tag;  // empty: untagged
  std::span<const AlternativeInfo> alternatives;
  std::span<const std::string_view> texts;
  bool positions = false;  // buffered content may name the alternative by its position
};

bool read_record(Input& in, void* record, const RecordInfo& info);
void write_fields(Output& out, const void* record, const RecordInfo& info);
void write_record(Output& out, const void* record, const RecordInfo& info);
bool read_tagged(Input& in, void* variant, const VariantInfo& info);
bool read_untagged(Input& in, void* variant, const VariantInfo& info);
void write_tagged(Output& out, const void* variant, std::size_t index, const VariantInfo& info);

bool read_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view name);
bool read_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                 std::string_view name);
bool read_double(Input& in, double& out, std::string_view name);

template <class T>
concept RecordType = requires { Describe<T>::fields; };
template <class T>
concept EnumType = std::is_enum_v<T> && requires { Describe<T>::texts; };
template <class T>
concept TaggedType = requires { Describe<T>::tag; Describe<T>::alternatives; };
template <class T>
concept UntaggedType = requires { Describe<T>::untagged; Describe<T>::alternatives; };

template <class T>
constexpr bool deny_unknown() {
  if constexpr (requires { Describe<T>::deny_unknown_fields; }) return Describe<T>::deny_unknown_fields;
  return false;
}
template <class T>
constexpr bool object_only() {
  if constexpr (requires { Describe<T>::object_only; }) return Describe<T>::object_only;
  return false;
}
// `positions_in_content = true` in Describe: inside buffered content (a field of a tagged
// record's alternative) an enumeration or a tag may also be given as its position.
template <class T>
constexpr bool positions_in_content() {
  if constexpr (requires { Describe<T>::positions_in_content; }) return Describe<T>::positions_in_content;
  return false;
}
template <class T>
constexpr bool written() {
  if constexpr (requires { Describe<T>::never_written; }) return !Describe<T>::never_written;
  return true;
}

// The most keys a record may have: the reader notes the keys it has seen in a set this big.
inline constexpr std::size_t kMaxFields = 256;

template <class T, std::size_t I>
bool read_field(Input& in, void* record) {
  constexpr const auto& f = std::get<I>(Describe<T>::fields);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, IgnoredDecl>) {
    return in.skip();
  } else {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Kind<M>::read(in, static_cast<T*>(record)->*(f.member));
  }
}

template <class T, std::size_t I>
void write_field(Output& out, const void* record) {
  constexpr const auto& f = std::get<I>(Describe<T>::fields);
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  Kind<M>::write(out, static_cast<const T*>(record)->*(f.member));
}

template <class T, std::size_t I>
bool omit_field(const void* record) {
  constexpr const auto& f = std::get<I>(Describe<T>::fields);
  const auto& m = static_cast<const T*>(record)->*(f.member);
  if constexpr (f.write == WriteRule::kOmitWhenNone) {
    return !m.has_value();
  } else if constexpr (f.write == WriteRule::kOmitWhenFalse) {
    return !m;
  } else if constexpr (f.write == WriteRule::kOmitWhenEmpty) {
    return m.empty();
  } else if constexpr (f.write == WriteRule::kOmitWhenZero) {
    return m == 0;
  } else {
    return true;
  }
}

inline bool omit_ignored(const void*) { return true; }

template <class T, std::size_t I>
constexpr FieldInfo make_field() {
  constexpr const auto& f = std::get<I>(Describe<T>::fields);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, IgnoredDecl>) {
    return FieldInfo{f.key, Presence::kIgnored, &read_field<T, I>, nullptr, &omit_ignored};
  } else if constexpr (!written<T>()) {
    // No writer is instantiated for the field's kind, nor for what that kind holds.
    return FieldInfo{f.key, f.presence, &read_field<T, I>, nullptr, &omit_ignored};
  } else {
    return FieldInfo{f.key, f.presence, &read_field<T, I>, &write_field<T, I>,
                     f.write == WriteRule::kAlways ? nullptr : &omit_field<T, I>};
  }
}

template <class T>
struct RecordTable {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
  static_assert(kCount <= kMaxFields, "a record has at most 256 keys");
  template <std::size_t... I>
  static constexpr std::array<FieldInfo, kCount> make(std::index_sequence<I...>) {
    return {{make_field<T, I>()...}};
  }
  static constexpr std::array<FieldInfo, kCount> fields = make(std::make_index_sequence<kCount>{});
  static constexpr RecordInfo info{{}, Describe<T>::name, fields, deny_unknown<T>(), object_only<T>()};
};

template <class V, std::size_t I>
constexpr const auto& alternative_decl() {
  return std::get<I>(Describe<V>::alternatives);
}

template <class V, std::size_t I>
struct AlternativeTable {
  using A = std::variant_alternative_t<I, V>;
  static constexpr RecordInfo info() {
    constexpr const auto& decl = alternative_decl<V, I>();
    RecordInfo r = RecordTable<A>::info;
    if (!decl.name.empty()) {
      r.owner = Describe<V>::name;
      r.name = decl.name;
    }
    return r;
  }
  static constexpr RecordInfo kInfo = info();
};

template <class V, std::size_t I>
bool read_alternative(Input& in, void* variant) {
  auto& alt = static_cast<V*>(variant)->template emplace<I>();
  if constexpr (UntaggedType<V>) {
    return Kind<std::variant_alternative_t<I, V>>::read(in, alt);
  } else {
    return read_record(in, &alt, AlternativeTable<V, I>::kInfo);
  }
}

template <class V, std::size_t I>
void write_alternative(Output& out, const void* variant) {
  const auto& alt = std::get<I>(*static_cast<const V*>(variant));
  if constexpr (UntaggedType<V>) {
    Kind<std::variant_alternative_t<I, V>>::write(out, alt);
  } else {
    write_fields(out, &alt, AlternativeTable<V, I>::kInfo);
  }
}

template <class V>
struct VariantTable {
  static constexpr std::size_t kCount = std::variant_size_v<V>;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Describe<V>::alternatives)>> == kCount,
                "declare one alternative per variant type, in the variant's order");
  template <std::size_t... I>
  static constexpr std::array<AlternativeInfo, kCount> make(std::index_sequence<I...>) {
    return {{AlternativeInfo{alternative_decl<V, I>().text, &read_alternative<V, I>,
                             &write_alternative<V, I>}...}};
  }
  template <std::size_t... I>
  static constexpr std::array<std::string_view, kCount> make_texts(std::index_sequence<I...>) {
    return {{alternative_decl<V, I>().text...}};
  }
  static constexpr std::array<AlternativeInfo, kCount> alternatives = make(std::make_index_sequence<kCount>{});
  static constexpr std::array<std::string_view, kCount> texts = make_texts(std::make_index_sequence<kCount>{});
  static constexpr std::string_view tag() {
    if constexpr (TaggedType<V>) return Describe<V>::tag;
    return {};
  }
  static constexpr VariantInfo info{Describe<V>::name, tag(), alternatives, texts, positions_in_content<V>()};
};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

}  // namespace detail

template <>
struct Describe<std::monostate> {
  static constexpr std::string_view name = "()";
  static constexpr auto fields = std::tuple{};
};

// ---- kinds ----

template <>
struct Kind<bool> {
  static bool read(Input& in, bool& out) { return in.read_bool(out, "a boolean"); }
  static void write(Output& out, bool v) { out.boolean(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Kind<I> {
  static bool read(Input& in, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!detail::read_signed(in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>())) {
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!detail::read_unsigned(in, v, std::numeric_limits<I>::max(), detail::integer_name<I>())) {
        return false;
      }
      out = static_cast<I>(v);
    }
    return true;
  }
  static void write(Output& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      out.i64(v);
    } else {
      out.u64(v);
    }
  }
};

template <>
struct Kind<double> {
  static bool read(Input& in, double& out) { return detail::read_double(in, out, "f64"); }
  static void write(Output& out, double v) { out.f64(v); }
};

template <>
struct Kind<float> {
  static bool read(Input& in, float& out) {
    double d = 0;
    if (!detail::read_double(in, d, "f32")) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(Output& out, float v) { out.f32(v); }
};

template <>
struct Kind<std::string> {
  static bool read(Input& in, std::string& out) { return in.read_string(out, "a string"); }
  static void write(Output& out, const std::string& v) { out.string(v); }
};

template <>
struct Kind<Value> {
  static bool read(Input& in, Value& out) { return in.read_value(out); }
  static void write(Output& out, const Value& v) { out.value(v); }
};

template <>
struct Kind<RawJson> {
  static bool read(Input& in, RawJson& out) { return in.read_raw(out.text); }
  static void write(Output& out, const RawJson& v) { out.raw(v.text); }
};

template <class T>
struct Kind<std::optional<T>> {
  static bool read(Input& in, std::optional<T>& out) {
    bool was_null = false;
    if (!in.read_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return Kind<T>::read(in, out.emplace());
  }
  static void write(Output& out, const std::optional<T>& v) {
    if (v) {
      Kind<T>::write(out, *v);
    } else {
      out.null();
    }
  }
};

namespace detail {

template <class C, class Add>
bool read_sequence(Input& in, Add add) {
  Input::Cursor c;
  if (in.peek() != Input::Next::kArray) return in.invalid_type("a sequence");
  if (!in.begin_array(c)) return false;
  for (;;) {
    switch (in.next_element(c)) {
      case Input::Step::kError: return false;
      case Input::Step::kEnd: return true;
      case Input::Step::kItem:
        if (!add()) {
          in.add_path(c.index - 1);
          return false;
        }
    }
  }
}

template <class C>
void write_sequence(Output& out, const C& items) {
  out.begin_array();
  for (const auto& item : items) Kind<std::remove_cvref_t<decltype(item)>>::write(out, item);
  out.end_array();
}

template <class M>
bool read_map(Input& in, M& out) {
  using T = typename M::mapped_type;
  Input::Cursor c;
  if (in.peek() != Input::Next::kObject) return in.invalid_type("a map");
  if (!in.begin_object(c)) return false;
  std::string_view key;
  for (;;) {
    switch (in.next_member(c, key)) {
      case Input::Step::kError: return false;
      case Input::Step::kEnd: return true;
      case Input::Step::kItem: {
        std::string k(key);
        T value{};
        if (!Kind<T>::read(in, value)) {
          in.add_path(k);
          return false;
        }
        out.insert_or_assign(std::move(k), std::move(value));
      }
    }
  }
}

template <class M>
void write_map(Output& out, const M& map) {
  out.begin_object();
  for (const auto& [k, v] : map) {
    out.key(k);
    Kind<typename M::mapped_type>::write(out, v);
  }
  out.end_object();
}

}  // namespace detail

template <class T, class A>
struct Kind<std::vector<T, A>> {
  static bool read(Input& in, std::vector<T, A>& out) {
    out.clear();
    return detail::read_sequence<std::vector<T, A>>(in, [&] { return Kind<T>::read(in, out.emplace_back()); });
  }
  static void write(Output& out, const std::vector<T, A>& v) { detail::write_sequence(out, v); }
};

template <class T, class C, class A>
struct Kind<std::set<T, C, A>> {
  static bool read(Input& in, std::set<T, C, A>& out) {
    out.clear();
    return detail::read_sequence<std::set<T, C, A>>(in, [&] {
      T item{};
      if (!Kind<T>::read(in, item)) return false;
      out.insert(std::move(item));
      return true;
    });
  }
  static void write(Output& out, const std::set<T, C, A>& v) { detail::write_sequence(out, v); }
};

template <class T, class H, class E, class A>
struct Kind<std::unordered_set<T, H, E, A>> {
  static bool read(Input& in, std::unordered_set<T, H, E, A>& out) {
    out.clear();
    return detail::read_sequence<std::unordered_set<T, H, E, A>>(in, [&] {
      T item{};
      if (!Kind<T>::read(in, item)) return false;
      out.insert(std::move(item));
      return true;
    });
  }
  static void write(Output& out, const std::unordered_set<T, H, E, A>& v) { detail::write_sequence(out, v); }
};

template <class T, class C, class A>
struct Kind<std::map<std::string, T, C, A>> {
  static bool read(Input& in, std::map<std::string, T, C, A>& out) {
    out.clear();
    return detail::read_map(in, out);
  }
  static void write(Output& out, const std::map<std::string, T, C, A>& v) { detail::write_map(out, v); }
};

template <class T, class H, class E, class A>
struct Kind<std::unordered_map<std::string, T, H, E, A>> {
  static bool read(Input& in, std::unordered_map<std::string, T, H, E, A>& out) {
    out.clear();
    return detail::read_map(in, out);
  }
  static void write(Output& out, const std::unordered_map<std::string, T, H, E, A>& v) {
    detail::write_map(out, v);
  }
};

template <class A, class B>
struct Kind<std::pair<A, B>> {
  static bool read(Input& in, std::pair<A, B>& out) {
    if (in.peek() != Input::Next::kArray) return in.invalid_type("a tuple of size 2");
    Input::Cursor c;
    if (!in.begin_array(c)) return false;
    for (std::size_t i = 0; i < 2; ++i) {
      Input::Step step = in.next_element(c);
      if (step == Input::Step::kError) return false;
      if (step == Input::Step::kEnd) {
        return in.fail("invalid length " + std::to_string(i) + ", expected a tuple of size 2");
      }
      bool ok = i == 0 ? Kind<A>::read(in, out.first) : Kind<B>::read(in, out.second);
      if (!ok) {
        in.add_path(i);
        return false;
      }
    }
    return in.finish_array(c);
  }
  static void write(Output& out, const std::pair<A, B>& v) {
    out.begin_array();
    Kind<A>::write(out, v.first);
    Kind<B>::write(out, v.second);
    out.end_array();
  }
};

template <detail::RecordType T>
struct Kind<T> {
  static bool read(Input& in, T& out) { return detail::read_record(in, &out, detail::RecordTable<T>::info); }
  static void write(Output& out, const T& v) {
    static_assert(detail::written<T>(), "this record is declared never written");
    detail::write_record(out, &v, detail::RecordTable<T>::info);
  }
};

template <detail::EnumType E>
struct Kind<E> {
  static bool read(Input& in, E& out) {
    std::size_t index = 0;
    if (!in.read_unit_variant(Describe<E>::texts, index, detail::positions_in_content<E>())) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Output& out, E v) { out.string(Describe<E>::texts[static_cast<std::size_t>(v)]); }
};

template <class... Ts>
  requires(detail::TaggedType<std::variant<Ts...>> || detail::UntaggedType<std::variant<Ts...>>)
struct Kind<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static bool read(Input& in, V& out) {
    if constexpr (detail::TaggedType<V>) {
      return detail::read_tagged(in, &out, detail::VariantTable<V>::info);
    } else {
      return detail::read_untagged(in, &out, detail::VariantTable<V>::info);
    }
  }
  static void write(Output& out, const V& v) {
    if constexpr (detail::TaggedType<V>) {
      detail::write_tagged(out, &v, v.index(), detail::VariantTable<V>::info);
    } else {
      detail::VariantTable<V>::alternatives[v.index()].write(out, &v);
    }
  }
};

// ---- enumeration texts ----

template <detail::EnumType E>
constexpr std::string_view text_of(E v) {
  return Describe<E>::texts[static_cast<std::size_t>(v)];
}

template <detail::EnumType E>
constexpr std::optional<E> from_text_of(std::string_view text) {
  std::size_t i = 0;
  for (std::string_view t : Describe<E>::texts) {
    if (t == text) return static_cast<E>(i);
    ++i;
  }
  return std::nullopt;
}

// ---- entry points ----

// Each reads into the record inside the result it returns, so the record is never moved.

template <class T>
std::expected<T, ReadError> read_text(std::string_view text) {
  Input in(text);
  std::expected<T, ReadError> out;
  if (!Kind<T>::read(in, *out) || !in.finish()) out = std::unexpected(in.take_error());
  return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
  Input in(text);
  Result<T> out;
  if (!Kind<T>::read(in, *out) || !in.finish()) out = std::unexpected(in.take_error().to_error());
  return out;
}

template <class T>
std::expected<T, ReadError> read_value(Value value) {
  Input in(value);
  std::expected<T, ReadError> out;
  if (!Kind<T>::read(in, *out)) out = std::unexpected(in.take_error());
  return out;
}

template <class T>
Result<T> from_value(Value value) {
  Input in(value);
  Result<T> out;
  if (!Kind<T>::read(in, *out)) out = std::unexpected(in.take_error().to_error());
  return out;
}

// Fails only for a path that is not valid UTF-8 ("path contains invalid UTF-8 characters").
template <class T>
Result<std::string> try_to_text(const T& v) {
  internal::TextBuffer buffer;
  {
    Output out(buffer.text());  // the text is complete once the cursor is gone
    Kind<T>::write(out, v);
    if (out.failed()) return fail(out.error());
  }
  return buffer.take();
}

// For records that hold no path: writing cannot fail.
template <class T>
std::string to_text(const T& v) {
  internal::TextBuffer buffer;
  {
    Output out(buffer.text());  // the text is complete once the cursor is gone
    Kind<T>::write(out, v);
    check(!out.failed(), "a record holding a path was written with to_text; use try_to_text");
  }
  return buffer.take();
}

template <class T>
void append_text(std::string& text, const T& v) {
  Output out(text);
  Kind<T>::write(out, v);
  check(!out.failed(), "a record holding a path was written with append_text; use try_to_text");
}

template <class T>
Result<Value> try_to_value(const T& v) {
  Value root;
  Output out(root);
  Kind<T>::write(out, v);
  if (out.failed()) return fail(out.error());
  return root;
}

template <class T>
Value to_value(const T& v) {
  Value root;
  Output out(root);
  Kind<T>::write(out, v);
  check(!out.failed(), "a record holding a path was written with to_value; use try_to_value");
  return root;
}

}  // namespace yw::json
