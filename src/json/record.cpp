/*
 * Reads and writes records and variants through tables of field and alternative descriptions,
 * calling the function pointers in them. Those functions may come back here for nested records. A
 * tagged read reaches read_record in one of two ways: resumed on the open text object just after
 * its tag, or on a buffered tree with the tag taken out. Failures return false with the message
 * left in the Input, and the record readers add their key or index on the way out.
 */
#include "json/record.hpp"

#include <array>

namespace yw::json::detail {

namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::string type_name(const RecordInfo& info) {
  if (info.owner.empty()) return "struct " + std::string(info.name);
  return "struct variant " + std::string(info.owner) + "::" + std::string(info.name);
}

std::size_t find_field(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    std::string_view k = info.fields[i].key;
    // The first byte and the length rule out nearly every other key without a call.
    if (k.size() == key.size() && (k.empty() || k[0] == key[0]) && k == key) return i;
  }
  return kNotFound;
}

std::size_t find_text(std::span<const std::string_view> texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return kNotFound;
}

// Which keys of a record were given; RecordTable checks that a record fits.
class Seen {
 public:
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::array<std::uint64_t, kMaxFields / 64> bits_{};
};

// The keys of the open object `c`. `taken`: a key read already (a tagged record's tag),
// which may not come again.
bool read_members(Input& in, Input::Cursor& c, void* record, const RecordInfo& info,
                  const std::string_view* taken) {
  Seen seen;
  std::string_view key;
  for (;;) {
    Input::Step step = in.next_member(c, key);
    if (step == Input::Step::kError) return false;
    if (step == Input::Step::kEnd) break;
    // The tag need not be among the fields, so a repeat is caught before the lookup, where it
    // could pass as an unknown key and be skipped.
    if (taken != nullptr && key == *taken) return in.fail_at_key("duplicate field `" + std::string(key) + "`");
    std::size_t i = find_field(info, key);
    if (i == kNotFound) {
      if (info.deny_unknown) {
        std::vector<std::string_view> keys;
        for (const FieldInfo& f : info.fields) keys.push_back(f.key);
        return in.fail_at_key(unknown_field(key, keys));
      }
      if (!in.skip()) return false;
      continue;
    }
    if (seen.test(i)) return in.fail_at_key("duplicate field `" + std::string(key) + "`");
    seen.set(i);
    if (!info.fields[i].read(in, record)) {
      in.add_path(info.fields[i].key);
      return false;
    }
  }
  // Nothing here resets an absent field: optional, defaulted and ignored ones keep what the record
  // held on entry.
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (!seen.test(i) && info.fields[i].presence == Presence::kRequired) {
      return in.fail("missing field `" + std::string(info.fields[i].key) + "`");
    }
  }
  return true;
}

bool read_object(Input& in, void* record, const RecordInfo& info) {
  Input::Cursor c;
  return in.begin_object(c) && read_members(in, c, record, info, nullptr);
}

bool read_array(Input& in, void* record, const RecordInfo& info) {
  Input::Cursor c;
  if (!in.begin_array(c)) return false;
  const std::size_t n = info.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    Input::Step step = in.next_element(c);
    if (step == Input::Step::kError) return false;
    if (step == Input::Step::kEnd) {
      // An early end is fine only if what is left is defaulted or ignored. With required,
      // required, defaulted and optional fields, two elements stop at i = 2; j passes the
      // defaulted field and fails at 3, so the message says length 3, not 2.
      for (std::size_t j = i; j < n; ++j) {
        Presence p = info.fields[j].presence;
        if (p == Presence::kRequired || p == Presence::kOptional) {
          return in.fail("invalid length " + std::to_string(j) + ", expected " + type_name(info) +
                         " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        }
      }
      return true;
    }
    if (!info.fields[i].read(in, record)) {
      in.add_path(i);
      return false;
    }
  }
  return in.finish_array(c);
}

}  // namespace

bool read_record(Input& in, void* record, const RecordInfo& info) {
  Input::Cursor open;
  std::string_view taken;
  // Asked first because a resumed object is already open and its tag consumed, so peek would not
  // see the record's start.
  if (in.take_resume(open, taken)) return read_members(in, open, record, info, &taken);
  Input::Next next = in.peek();
  if (next == Input::Next::kObject) return read_object(in, record, info);
  if (next == Input::Next::kArray && !info.object_only) return read_array(in, record, info);
  return in.invalid_type(type_name(info));
}

// Writes no braces, so that write_tagged can put these keys beside the tag. The omit test must
// come first: a field with a null `write` is kept from the call by an omit that returns true.
void write_fields(Output& out, const void* record, const RecordInfo& info) {
  for (const FieldInfo& f : info.fields) {
    if (f.omit != nullptr && f.omit(record)) continue;
    out.key(f.key);
    f.write(out, record);
  }
}

void write_record(Output& out, const void* record, const RecordInfo& info) {
  out.begin_object();
  write_fields(out, record, info);
  out.end_object();
}

namespace {

// A tagged record in text whose tag is its first key (as every writer here puts it) is read
// straight from the text: its other keys need no buffering. The rules stay those of buffered
// content: where reading it so could differ (a failure, a key the way of reading treats
// apart, a unit value given as {}, a position), this fails, the cursor goes back, and the
// record is read the buffered way, which says what the failure is.
bool read_tag_first(Input& in, void* variant, const VariantInfo& info) {
  const Input::Mark mark = in.mark();
  Input::Cursor c;
  std::string_view key;
  std::string_view name;
  std::size_t chosen = kNotFound;
  bool read = in.begin_object(c) && in.next_member(c, key) == Input::Step::kItem && key == info.tag &&
              in.read_str(name, "variant identifier") && (chosen = find_text(info.texts, name)) != kNotFound;
  if (read) {
    // The old setting is put back on success and failure alike, since this record may itself be
    // read under content rules.
    const bool was = in.set_content_rules(true);
    // Must precede the read: the alternative's read_record picks up this open object through
    // take_resume, with the tag as its `taken` key.
    in.resume_object(c, info.tag);
    read = info.alternatives[chosen].read(in, variant);
    in.set_content_rules(was);
  }
  if (!read) in.rewind(mark);
  return read;
}

}  // namespace

bool read_tagged(Input& in, void* variant, const VariantInfo& info) {
  if (in.is_text() && !info.tag.empty() && in.peek() == Input::Next::kObject &&
      read_tag_first(in, variant, info)) {
    return true;
  }
  std::size_t chosen = kNotFound;
  // Reads the tag's value into `chosen`: a position where the input gives one, else a text looked
  // up in the table. Both index the same alternatives.
  auto identify = [&] {
    bool was_position = false;
    if (!in.read_position(info.texts.size(), chosen, info.positions, was_position)) return false;
    if (was_position) return true;
    std::string_view name;
    if (!in.read_str(name, "variant identifier")) return false;
    chosen = find_text(info.texts, name);
    return chosen != kNotFound || in.fail(unknown_variant(name, info.texts));
  };
  auto missing_tag = [&] { return "missing field `" + std::string(info.tag) + "`"; };
  Value content;
  Input::Next next = in.peek();
  Input::Cursor c;
  if (next == Input::Next::kObject) {
    if (!in.begin_object(c)) return false;
    std::vector<Member> kept;
    std::string_view key;
    for (;;) {
      Input::Step step = in.next_member(c, key);
      if (step == Input::Step::kError) return false;
      if (step == Input::Step::kEnd) break;
      if (key == info.tag) {
        if (chosen != kNotFound) return in.fail_at_key("duplicate field `" + std::string(info.tag) + "`");
        if (!identify()) return false;
        continue;
      }
      std::string k(key);
      Value v;
      if (!in.read_content(v)) return false;
      kept.emplace_back(std::move(k), std::move(v));
    }
    if (chosen == kNotFound) return in.fail(missing_tag());
    content = Value(Object::unsorted(std::move(kept)));
  } else if (next == Input::Next::kArray) {
    if (!in.begin_array(c)) return false;
    Input::Step step = in.next_element(c);
    if (step == Input::Step::kError) return false;
    if (step == Input::Step::kEnd) return in.fail(missing_tag());
    // The first element is the tag and the rest become the fields' own array: ["once", 5] leaves
    // [5], where the first field is element 0.
    if (!identify()) return false;
    Array rest;
    for (;;) {
      step = in.next_element(c);
      if (step == Input::Step::kError) return false;
      if (step == Input::Step::kEnd) break;
      if (!in.read_content(rest.emplace_back())) return false;
    }
    content = Value(std::move(rest));
  } else {
    return in.invalid_type("internally tagged enum " + std::string(info.name));
  }
  // A second Input reads the fields, so its error has to be handed over to `in` for the caller to
  // find it.
  Input fields(content, Input::Mode::kContent);
  if (!info.alternatives[chosen].read(fields, variant)) return in.adopt(fields.take_error());
  return true;
}

bool read_untagged(Input& in, void* variant, const VariantInfo& info) {
  Value content;
  if (!in.read_content(content)) return false;
  // The first alternative that reads wins, so order matters: a record with only defaulted fields
  // that allows unknown keys accepts any object, and later alternatives never get one.
  for (const AlternativeInfo& alt : info.alternatives) {
    // Each attempt gets its own copy, so nothing a failed one did to its tree reaches the next.
    Value attempt = content;
    Input sub(attempt, Input::Mode::kContent);
    if (alt.read(sub, variant)) return true;
  }
  return in.fail("data did not match any variant of untagged enum " + std::string(info.name));
}

// `index` must be the alternative the variant holds, or std::get in its writer throws. The tag
// goes first, where read_tag_first looks for it.
void write_tagged(Output& out, const void* variant, std::size_t index, const VariantInfo& info) {
  out.begin_object();
  out.key(info.tag);
  out.string(info.texts[index]);
  info.alternatives[index].write(out, variant);
  out.end_object();
}

// Kind<I> narrows the result without a further check, so the bound must hold here: 300 with a max
// of 255 is an invalid value.
bool read_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  Number n;
  if (!in.read_number(n, name)) return false;
  if (n.cls == Number::Class::kUnsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.cls == Number::Class::kFloat) {
    return in.fail("invalid type: " + describe(n) + ", expected " + std::string(name));
  }
  return in.fail("invalid value: " + describe(n) + ", expected " + std::string(name));
}

bool read_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                 std::string_view name) {
  Number n;
  if (!in.read_number(n, name)) return false;
  // Non-negative numbers are tested against `max` and negative ones against `min`: for i8, 127 and
  // -128 pass, 128 and -129 fail. `max` must not be negative, or the cast would make it huge.
  if (n.cls == Number::Class::kUnsigned && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.cls == Number::Class::kNegative && n.i >= min) {
    out = n.i;
    return true;
  }
  if (n.cls == Number::Class::kFloat) {
    return in.fail("invalid type: " + describe(n) + ", expected " + std::string(name));
  }
  return in.fail("invalid value: " + describe(n) + ", expected " + std::string(name));
}

bool read_double(Input& in, double& out, std::string_view name) {
  Number n;
  if (!in.read_number(n, name)) return false;
  switch (n.cls) {
    // Integers are accepted too, but past 2^53 they may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    case Number::Class::kUnsigned: out = static_cast<double>(n.u); break;
    case Number::Class::kNegative: out = static_cast<double>(n.i); break;
    case Number::Class::kFloat: out = n.f; break;
  }
  return true;
}

}  // namespace yw::json::detail
