/*
 * Pins down the JSON form of permission items, decisions and resolutions: exact key order,
 * defaults, accepted variations and the wording of errors. Items are read and written through
 * ItemKind, which adds the "type" key, while decisions and resolutions are handled on their own.
 * Most rules sit in tables of cases, each run under a trace that names the failing entry.
 * Decisions are read both from text and from a value tree, and the two results must agree.
 */
#include "protocol/permission_item.hpp"

#include <gtest/gtest.h>

#include "protocol/permission_decision.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::protocol {
namespace {

// Gives the error message, or an empty string when the text is accepted. Case tables therefore use
// "" as the wanted result for input that must be read.
template <class T>
std::string read_error(std::string_view text) {
  auto got = json::read_text<T>(text);
  return got ? std::string() : got.error().message;
}

// Sets only the four texts and the kind that identify a request. `input` stays a default Value,
// which is written as null, and digest, human, detail and resolution stay empty.
PermissionItem bare_request() {
  return PermissionItem{.request_id = "r1", .kind = PermissionKind::kTool, .tool_name = "Bash", .title = "Run ls"};
}

TEST(PermissionItem, EmptyRequestKeysInOrder) {
  const std::string_view text = R"({"type":"permission","request_id":"r1","kind":"tool","tool_name":"Bash",)"
                                R"("title":"Run ls","detail":null,"questions":[],"input":null,"resolution":null})";
  // Wrapping the item in ItemKind is what puts "type":"permission" in front of the item's own
  // keys.
  ItemKind kind = bare_request();
  // An exact text comparison, so a reordered key fails here even though the JSON would mean the
  // same.
  EXPECT_EQ(json::to_text(kind), text);
  EXPECT_EQ(json::from_text<ItemKind>(text).value(), kind);

  // Without questions, detail and resolution the keys are simply absent.
  auto sparse = json::from_text<ItemKind>(
      R"({"type":"permission","request_id":"r1","kind":"tool","tool_name":"Bash","title":"Run ls","input":null})");
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
  // after a failed read.
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_EQ(*sparse, kind);
}

// Fills every optional part of the item at once, then goes through text and through a value tree
// and expects an equal item from both.
TEST(PermissionItem, FullRequestRoundTrips) {
  PermissionItem item = bare_request();
  item.digest = "d1";
  // `kind` and `effect_kind` are left empty on purpose: the expected text shows "human" with only
  // the sentence and the effect.
  item.human = PermissionHuman{.sentence = "The agent wants to list files.", .effect = "read-only"};
  item.kind = PermissionKind::kQuestion;
  item.detail = tool::Shell{.command = "ls", .cwd = "/w"};
  // One option lacks a description and one has it, so the text shows both null and "second".
  item.questions = {
      Question{.question = "Which?", .options = {{"a", std::nullopt}, {"b", "second"}}, .multi_select = true}};
  // Nested values of several types show that the tool input comes back unchanged, including the
  // null inside the list.
  item.input = *json::parse(R"({"command":"ls","flags":[1,true,null]})");
  // A negative time checks that `resolved_at` is read and written as a signed number.
  item.resolution =
      PermissionResolution{.decision = decision::Allow{.remember = true}, .resolved_at = -5, .by = "user"};
  ItemKind kind = item;
  const std::string text = json::to_text(kind);
  EXPECT_EQ(text, R"({"type":"permission","digest":"d1","request_id":"r1",)"
                  R"("human":{"sentence":"The agent wants to list files.","effect":"read-only"},"kind":"question",)"
                  R"("tool_name":"Bash","title":"Run ls",)"
                  R"("detail":{"type":"shell","command":"ls","cwd":"/w","output":null,"exit_code":null},)"
                  R"("questions":[{"question":"Which?","header":null,"options":[{"label":"a","description":null},)"
                  R"({"label":"b","description":"second"}],"multi_select":true}],)"
                  R"("input":{"command":"ls","flags":[1,true,null]},)"
                  R"("resolution":{"decision":{"decision":"allow","remember":true},"resolved_at":-5,"by":"user"}})");
  EXPECT_EQ(json::from_text<ItemKind>(text).value(), kind);
  EXPECT_EQ(json::from_value<ItemKind>(json::to_value(kind)).value(), kind);

  // Copies are deep: changing one leaves the other alone.
  PermissionItem copy = item;
  // `human` is the field held by pointer, so a shallow copy would show up here as a change in
  // `item`.
  copy.human->sentence = "changed";
  EXPECT_EQ(item.human->sentence, "The agent wants to list files.");
}

// Each case changes one thing in an otherwise readable item and names the exact error, or "" where
// the input is accepted.
TEST(PermissionItem, ReadingRules) {
  // Holds the required keys except `input` and ends in a comma. Each case that uses it appends the
  // remaining keys and the closing brace.
  const std::string head = R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x",)";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Some accepted and refused forms are easy to miss. A kind may be written as {"plan":null}, but
  // {"plan":1} is refused because the value must be null. `questions` may be missing but not null.
  // An item given as an array is not refused for being an array: the complaint is about the 1
  // found where a text is expected. Unknown keys are skipped at each level, in the item, the human
  // part, the question and the option.
  const Case cases[] = {
      {"input missing", R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":"x"})",
       "missing field `input`"},
      {"title missing", R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","input":1})",
       "missing field `title`"},
      {"questions null", head + R"("input":{},"questions":null})", "invalid type: null, expected a sequence"},
      {"questions an object", head + R"("input":{},"questions":{}})", "invalid type: map, expected a sequence"},
      {"title a number", R"({"type":"permission","request_id":"r","kind":"tool","tool_name":"t","title":3,"input":1})",
       "invalid type: integer `3`, expected a string"},
      {"kind with a capital",
       R"({"type":"permission","request_id":"r","kind":"Tool","tool_name":"t","title":"x","input":1})",
       "unknown variant `Tool`, expected one of `tool`, `plan`, `question`"},
      {"kind permission",
       R"({"type":"permission","request_id":"r","kind":"permission","tool_name":"t","title":"x","input":1})",
       "unknown variant `permission`, expected one of `tool`, `plan`, `question`"},
      {"kind as a one-key object",
       R"({"type":"permission","request_id":"r","kind":{"plan":null},"tool_name":"t","title":"x","input":1})", ""},
      {"kind as a one-key object with a value",
       R"({"type":"permission","request_id":"r","kind":{"plan":1},"tool_name":"t","title":"x","input":1})",
       "invalid type: integer `1`, expected unit"},
      {"digest, human, detail and resolution null",
       head + R"("input":null,"digest":null,"human":null,"detail":null,"resolution":null})", ""},
      {"question without options", head + R"("input":0,"questions":[{"question":"q"}]})", "missing field `options`"},
      {"question not an object", head + R"("input":0,"questions":[3]})",
       "invalid type: integer `3`, expected struct Question"},
      {"multi_select a string", head + R"("input":0,"questions":[{"question":"q","options":[],"multi_select":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"option without label", head + R"("input":0,"questions":[{"question":"q","options":[{"description":"d"}]}]})",
       "missing field `label`"},
      {"human without sentence", head + R"("input":0,"human":{"kind":"k"}})", "missing field `sentence`"},
      {"human a string", head + R"("input":0,"human":"h"})",
       "invalid type: string \"h\", expected struct PermissionHuman"},
      {"detail unreadable", head + R"("input":0,"detail":{"type":"read"}})", "missing field `path`"},
      {"resolution without by", head + R"("input":0,"resolution":{"decision":{"decision":"deny"},"resolved_at":1}})",
       "missing field `by`"},
      {"item not an object", R"(["permission",1])", "invalid type: integer `1`, expected a string"},
      {"unknown keys everywhere",
       head + R"("input":0,"z":[{}],"human":{"sentence":"s","z":1},"questions":[{"question":"q","options":)"
              R"([{"label":"l","z":2}],"z":3}]})",
       ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since all cases share the same EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error<ItemKind>(c.text), c.want);
  }
}

// Reads an item with as few keys as possible and checks what the defaults look like when its parts
// are written again.
TEST(PermissionItem, DefaultsWrittenBack) {
  auto got = json::from_text<ItemKind>(
      R"({"type":"permission","request_id":"r","kind":"question","tool_name":"t","title":"x","input":[],)"
      R"("questions":[{"question":"q","options":[{"label":"l"}]}],"human":{"sentence":"s"},"extra":1})");
  ASSERT_TRUE(got) << got.error().message();
  // std::get throws if another alternative is held, so this also checks that "type" selected the
  // permission item.
  const auto& item = std::get<PermissionItem>(*got);
  // Must hold before questions[0] is used below; indexing an empty vector is undefined behaviour.
  ASSERT_EQ(item.questions.size(), 1u);
  EXPECT_FALSE(item.questions[0].multi_select);
  EXPECT_FALSE(item.questions[0].header);
  // A question writes its missing header and description as null, in contrast to the human part
  // below, which drops empty keys.
  EXPECT_EQ(json::to_text(item.questions[0]),
            R"({"question":"q","header":null,"options":[{"label":"l","description":null}],"multi_select":false})");
  EXPECT_EQ(json::to_text(*item.human), R"({"sentence":"s"})");
  // A question built in code, with no JSON read before it, gives the same defaults.
  EXPECT_EQ(json::to_text(Question{.question = "q"}),
            R"({"question":"q","header":null,"options":[],"multi_select":false})");
}

// Decisions arrive as request params (a value tree) and are stored as text; both read alike.
TEST(PermissionDecision, ReadAndWrittenBack) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused with `error`
    std::string_view error;
  };
  // The written form is the full one: {"decision":"allow"} comes back with "remember":false. The
  // tag need not come first, as the case starting with `remember` shows.
  // [["Q",["a","b"]],["R","c"]] becomes the three pairs Q-a, Q-b and R-c, in that order. A pair
  // that is too short and one that is too long fail with different wording, because the first is
  // noticed while reading the elements and the second when the array is finished.
  const Case cases[] = {
      {R"({"decision":"allow"})", R"({"decision":"allow","remember":false})", ""},
      {R"({"decision":"deny"})", R"({"decision":"deny","message":null,"interrupt":false})", ""},
      {R"({"decision":"deny","message":"no","interrupt":true})",
       R"({"decision":"deny","message":"no","interrupt":true})", ""},
      {R"({"remember":true,"decision":"allow"})", R"({"decision":"allow","remember":true})", ""},
      {R"({"decision":"answer","answers":[]})", R"({"decision":"answer","answers":[]})", ""},
      {R"({"decision":"answer","answers":[["Q",[]]]})", R"({"decision":"answer","answers":[]})", ""},
      {R"({"decision":"answer","answers":[["Q",["a","b"]],["R","c"]]})",
       R"({"decision":"answer","answers":[["Q","a"],["Q","b"],["R","c"]]})", ""},
      {R"({"decision":"answer"})", "", "missing field `answers`"},
      {R"({"decision":"answer","answers":[["Q",1]]})", "", "data did not match any variant of untagged enum Answer"},
      {R"({"decision":"answer","answers":[["Q",["a",2]]]})", "",
       "data did not match any variant of untagged enum Answer"},
      {R"({"decision":"answer","answers":[["Q","a","b"]]})", "", "invalid length 3, expected 2 elements in sequence"},
      {R"({"decision":"answer","answers":[["Q"]]})", "", "invalid length 1, expected a tuple of size 2"},
      {R"({"decision":"answer","answers":["Q"]})", "", "invalid type: string \"Q\", expected a tuple of size 2"},
      {R"({"decision":"answer","answers":[[1,"a"]]})", "", "invalid type: integer `1`, expected a string"},
      {R"({"decision":"answer","answers":{}})", "", "invalid type: map, expected a sequence"},
      {R"({"decision":"Allow"})", "", "unknown variant `Allow`, expected one of `allow`, `deny`, `answer`"},
      {R"({"decision":"yes"})", "", "unknown variant `yes`, expected one of `allow`, `deny`, `answer`"},
      {R"({"decision":5})", "", "invalid type: integer `5`, expected variant identifier"},
      {R"({"remember":true})", "", "missing field `decision`"},
      {R"({"decision":"allow","remember":"true"})", "", "invalid type: string \"true\", expected a boolean"},
      {R"({"decision":"deny","interrupt":null})", "", "invalid type: null, expected a boolean"},
      {R"("allow")", "", "invalid type: string \"allow\", expected internally tagged enum PermissionDecision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto from_text = json::read_text<PermissionDecision>(c.in);
    // The same text is parsed to a value tree first, so the second reader meets the same input in
    // its other form.
    auto from_value = json::read_value<PermissionDecision>(*json::parse(c.in));
    if (c.out.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run; the EXPECT lines let the
      // loop go on.
      ASSERT_FALSE(from_text);
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_text.error().message, c.error);
      EXPECT_EQ(from_value.error().message, c.error);
      // A refused case has no value, so the dereferences below must be skipped.
      continue;
    }
    ASSERT_TRUE(from_text) << from_text.error().message;
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_text, *from_value);
    EXPECT_EQ(json::to_text(*from_text), c.out);
    // Reading the full form again must give the same decision, which shows that filling in
    // defaults and spreading answers lose nothing on a second pass.
    EXPECT_EQ(json::from_text<PermissionDecision>(c.out).value(), *from_text);
  }
  // The repeated tag is refused even though both values are the same.
  EXPECT_EQ(json::read_text<PermissionDecision>(R"({"decision":"allow","decision":"allow"})").error().message,
            "duplicate field `decision`");
  // A value tree lists a denial's keys sorted.
  EXPECT_EQ(json::to_text(json::to_value(PermissionDecision(decision::Deny{}))),
            R"({"decision":"deny","interrupt":false,"message":null})");
}

// All three keys are required, and unknown ones such as `note` are ignored. `resolved_at` must be
// an integer, so 1.5 is refused instead of being rounded.
TEST(PermissionResolution, ReadingRules) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"decision":{"decision":"allow"},"resolved_at":1,"by":"expired","note":"x"})", ""},
      {R"({"decision":{"decision":"allow"},"resolved_at":1})", "missing field `by`"},
      {R"({"resolved_at":1,"by":"user"})", "missing field `decision`"},
      {R"({"decision":{"decision":"allow"},"by":"user"})", "missing field `resolved_at`"},
      {R"({"decision":{"decision":"allow"},"resolved_at":1.5,"by":"user"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(null)", "invalid type: null, expected struct PermissionResolution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<PermissionResolution>(c.text), c.want);
  }
  // The keys come in reverse here, and the decision carries only its tag.
  auto got = json::from_text<PermissionResolution>(R"({"by":"trust","resolved_at":7,"decision":{"decision":"deny"}})");
  ASSERT_TRUE(got);
  // Writing restores the declared key order and fills in the denial's `message` and `interrupt`,
  // so the nested decision follows the same rules as one written alone.
  EXPECT_EQ(json::to_text(*got),
            R"({"decision":{"decision":"deny","message":null,"interrupt":false},"resolved_at":7,"by":"trust"})");
}

}  // namespace
}  // namespace yw::protocol
