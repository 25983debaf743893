/*
 * Turns a permission decision into JSON and back, as one object whose "decision" key picks the
 * alternative. The Describe tables supply keys and defaults to the generic record and variant
 * helpers, so the decision's own read and write only pass the variant's table along. The answer
 * list has a hand-written reader because it accepts more than it writes: a pair whose answer is a
 * list is spread into several pairs.
 */
#include "protocol/permission_decision.hpp"

namespace yw::json {

namespace d = protocol::decision;

template <>
struct Describe<d::Allow> {
  static constexpr std::string_view name = "Allow";
  static constexpr auto fields = std::tuple{field("remember", &d::Allow::remember, Default{})};
};
template <>
struct Describe<d::Deny> {
  static constexpr std::string_view name = "Deny";
  // A missing `message` reads as none through its optional type, while `interrupt` needs Default{}
  // to become false; an explicit null for it is still refused.
  static constexpr auto fields =
      std::tuple{field("message", &d::Deny::message), field("interrupt", &d::Deny::interrupt, Default{})};
};
template <>
struct Describe<d::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr auto fields = std::tuple{field("answers", &d::Answer::answers)};
};
template <>
struct Describe<protocol::PermissionDecision> {
  static constexpr std::string_view name = "PermissionDecision";
  static constexpr std::string_view tag = "decision";
  static constexpr auto alternatives = std::tuple{
      alternative<d::Allow>("allow", "Allow"),
      alternative<d::Deny>("deny", "Deny"),
      alternative<d::Answer>("answer", "Answer"),
  };
};

namespace {

constexpr std::string_view kPair = "a tuple of size 2";

// The answer of a pair is one text or a list of texts; anything else fits neither.
bool read_answer(Input& in, const std::string& question, d::AnswerList& out) {
  Value answer;
  if (!in.read_content(answer)) return false;
  if (std::string* text = answer.if_string()) {
    out.emplace_back(question, std::move(*text));
    return true;
  }
  if (Array* list = answer.if_array()) {
    // Check every element before moving one, so ["a",2] adds no pair. An empty list passes and
    // adds none: ["Q",[]] leaves no trace of Q.
    bool all_texts = true;
    for (const Value& v : *list) all_texts = all_texts && v.if_string() != nullptr;
    if (all_texts) {
      for (Value& v : *list) out.emplace_back(question, std::move(*v.if_string()));
      return true;
    }
  }
  return in.fail("data did not match any variant of untagged enum Answer");
}

bool read_pair(Input& in, d::AnswerList& out) {
  if (in.peek() != Input::Next::kArray) return in.invalid_type(kPair);
  Input::Cursor c;
  if (!in.begin_array(c)) return false;
  std::string question;
  for (std::size_t i = 0; i < 2; ++i) {
    Input::Step step = in.next_element(c);
    if (step == Input::Step::kError) return false;
    if (step == Input::Step::kEnd) {
      // For ["Q"] the end comes at i = 1, giving "invalid length 1".
      return in.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kPair));
    }
    bool ok = i == 0 ? in.read_string(question, "a string") : read_answer(in, question, out);
    if (!ok) {
      in.add_path(i);
      return false;
    }
  }
  // Refuses a third element, when the pair is already appended to `out`.
  return in.finish_array(c);
}

}  // namespace

bool Kind<d::AnswerList>::read(Input& in, d::AnswerList& out) {
  // read_pair only appends, so old pairs must go first.
  out.clear();
  return detail::read_sequence<d::AnswerList>(in, [&] { return read_pair(in, out); });
}

void Kind<d::AnswerList>::write(Output& out, const d::AnswerList& answers) {
  out.begin_array();
  for (const auto& [question, answer] : answers) {
    out.begin_array();
    out.string(question);
    out.string(answer);
    out.end_array();
  }
  out.end_array();
}

bool Kind<protocol::PermissionDecision>::read(Input& in, protocol::PermissionDecision& out) {
  return detail::read_tagged(in, &out, detail::VariantTable<protocol::PermissionDecision>::info);
}

void Kind<protocol::PermissionDecision>::write(Output& out, const protocol::PermissionDecision& v) {
  // index() is 0 for Allow, 1 for Deny and 2 for Answer, the order of `alternatives`.
  detail::write_tagged(out, &v, v.index(), detail::VariantTable<protocol::PermissionDecision>::info);
}

}  // namespace yw::json
