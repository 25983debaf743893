// The sharing messages' reading rules, as a table of frames and what each reads as.
#include "protocol/share_wire.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

// The message words in the order the error for an unknown `t` lists them. The `hello` case appends
// this whole string to its expected error, so a word that is renamed, moved or inserted before
// `bye` must be changed here too.
constexpr std::string_view kAllWords =
    "`join`, `challenge`, `rejected`, `reveal`, `verified`, `offer`, `abort`, `accept`, `opened`, `resume`, "
    "`resumed`, `entry`, `prompt`, `prompt_reply`, `withdraw`, `grants`, `rules`, `repo`, `extend`, "
    "`extend_reply`, `extended`, `log`, `ping`, `pong`, `bye`";

// One table row. Nothing marks a row as a success or an error: the outcome of reading the text
// decides how the result is compared, so a row expecting an error fails if its text is accepted,
// and the reverse.
struct Case {
  std::string text;
  std::string result;  // the message written back, or the start of the error
};

// Reads the text as a Wire, then compares either the rewritten message or the error. Both checks
// are EXPECT, so a failing row doesn't stop the rows after it.
void check(const Case& c) {
  auto read = json::read_text<Wire>(c.text);
  if (read) {
    // The whole text must match, so a row also pins what rewriting changes: fields return to their
    // written order, unknown ones vanish and some absent ones appear as null or a default.
    EXPECT_EQ(json::to_text(*read), c.result) << c.text;
  } else {
    // Only the start is compared, which lets a row stop early, as the bare "invalid type" for
    // {"ended":1} does. The full message is printed because a failed starts_with shows just false.
    EXPECT_TRUE(read.error().message.starts_with(c.result)) << c.text << "\n  gave: " << read.error().message;
  }
}

// Spliced into both inputs and expected outputs, so the keys must stay in the order they are
// written back; any other order would still read but fail the exact comparison.
const std::string kGrants = R"({"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"})";
const std::string kRules = R"({"version":1,"text":"r","updated_at":5})";

// A message is an object with `t` at any position, or an array with the word first and the fields
// after it in order. Array lengths in errors leave out the word: ["ping",5,6] is reported as
// length 2, and ["ping"] as length 0.
TEST(WireReading, EnvelopeRules) {
  // An unknown field is dropped, but its value must still be valid JSON, hence "expected value"
  // for an empty `x`. Skipped values also count toward the nesting limit: 126 brackets inside the
  // message object make 127 levels and pass, while 128 make 129 and fail.
  const Case cases[] = {
      {R"({"t":"ping","n":5})", R"({"t":"ping","n":5})"},
      {R"({"n":5,"t":"ping"})", R"({"t":"ping","n":5})"},
      {R"(["ping",5])", R"({"t":"ping","n":5})"},
      {R"({"t":"ping","n":5,"x":[1,{"y":2}]})", R"({"t":"ping","n":5})"},
      {" {\"t\":\"ping\",\"n\":5} \n", R"({"t":"ping","n":5})"},
      {R"({"t":"ping","n":5,"x":})", "expected value"},
      {R"({"t":"ping","n":5}x)", "trailing characters"},
      {R"({"t":"ping"})", "missing field `n`"},
      {R"({"n":5})", "missing field `t`"},
      {"[]", "missing field `t`"},
      {R"({"t":"ping","n":5,"n":6})", "duplicate field `n`"},
      {R"({"t":"ping","t":"pong","n":1})", "duplicate field `t`"},
      {R"({"t":"hello"})", "unknown variant `hello`, expected one of " + std::string(kAllWords)},
      {R"({"t":"Ping","n":1})", "unknown variant `Ping`"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Wire"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Wire"},
      {"null", "invalid type: null, expected internally tagged enum Wire"},
      {R"(["ping"])", "invalid length 0, expected struct variant Wire::Ping with 1 element"},
      {R"(["ping",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"verified","x":1})", R"({"t":"verified"})"},
      {R"(["verified"])", R"({"t":"verified"})"},
      {R"(["verified",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"ping","n":5,"x":)" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
      {R"({"t":"ping","n":5,"x":)" + std::string(126, '[') + std::string(126, ']') + "}", R"({"t":"ping","n":5})"},
  };
  for (const Case& c : cases) check(c);
}

// Covers number ranges, absent fields and the forms of a word-valued field. A u32 takes 4294967295
// but not 4294967296, and 1.0 is refused as a floating point type although it is whole. A reason
// can be a string or a map with that word as its single key, holding null or {}.
TEST(WireReading, FieldsAndRanges) {
  // Starts with a comma and closes the object, so each head placed before it must end right after
  // the protocol value, with no brace of its own.
  const std::string join_rest = R"(,"code":"C","name":"N","commit":"c","session_key":"k","session_sig":"s"})";
  // Absent fields differ by message: `remembered` becomes false in reveal but is required in
  // challenge. An array can drop the last field of reveal, prompt_reply and resume, yet offer
  // needs all six places, with null standing for no agent. When several fields are missing, as
  // `code` and `commit` are in one join, the error names the earlier one in written order.
  const Case cases[] = {
      {R"({"t":"join","protocol":4294967295)" + join_rest,
       R"({"t":"join","protocol":4294967295,"code":"C","name":"N","commit":"c","session_key":"k","session_sig":"s"})"},
      {R"({"t":"join","protocol":-1)" + join_rest, "invalid value: integer `-1`, expected u32"},
      {R"({"t":"join","protocol":4294967296)" + join_rest, "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"join","protocol":1.0)" + join_rest, "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"join","protocol":1,"name":"N","session_key":"k","session_sig":"s"})", "missing field `code`"},
      {R"({"t":"ping","n":18446744073709551615})", R"({"t":"ping","n":18446744073709551615})"},
      {R"({"t":"ping","n":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"reveal","nonce":"ab"})", R"({"t":"reveal","nonce":"ab","remembered":false})"},
      {R"(["reveal","ab"])", R"({"t":"reveal","nonce":"ab","remembered":false})"},
      {R"({"t":"challenge","session_id":"s","nonce":"n","name":"h","session_key":"k","session_sig":"g"})",
       "missing field `remembered`"},
      {R"({"t":"accept","rules_version":1,"grants":)" + kGrants + R"(,"sig":"s"})",
       R"({"t":"accept","rules_version":1,"grants":)" + kGrants + R"(,"agent":null,"sig":"s"})"},
      {R"(["offer",)" + kRules + "," + kGrants + R"(,"f",9,"hour",null])",
       R"({"t":"offer","rules":)" + kRules + R"(,"grants":)" + kGrants +
           R"(,"folder":"f","ends_at":9,"duration":"hour","agent":null})"},
      {R"(["offer",)" + kRules + "," + kGrants + R"(,"f",9,"hour"])",
       "invalid length 5, expected struct variant Wire::Offer with 6 elements"},
      {R"({"t":"bye","reason":"busy"})",
       "unknown variant `busy`, expected one of `ended`, `expired`, `invite_closed`, `mismatch`, `declined`, "
       "`refused`, `link_lost`"},
      {R"({"t":"bye","reason":{"ended":null}})", R"({"t":"bye","reason":"ended"})"},
      {R"({"t":"bye","reason":{"ended":{}}})", R"({"t":"bye","reason":"ended"})"},
      {R"({"t":"bye","reason":{"ended":null,"expired":null}})", "invalid value: map, expected map with a single key"},
      {R"({"t":"bye","reason":{"ended":1}})", "invalid type"},
      {R"({"t":"bye","reason":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"t":"rejected","reason":"incompatible"})", R"({"t":"rejected","reason":"incompatible"})"},
      {R"({"t":"rejected","reason":4})", "invalid type: integer `4`, expected string or map"},
      {R"({"t":"prompt_reply","id":"p","accepted":true})", R"({"t":"prompt_reply","id":"p","accepted":true,"reason":null})"},
      {R"(["prompt_reply","p",false])", R"({"t":"prompt_reply","id":"p","accepted":false,"reason":null})"},
      {R"({"t":"prompt_reply","id":"p","accepted":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"t":"prompt_reply","id":"p"})", "missing field `accepted`"},
      // An older guest's resume names no last entry; it is left out when none.
      {R"({"t":"resume","session_id":"s","at":5,"sig":"g"})", R"({"t":"resume","session_id":"s","at":5,"sig":"g"})"},
      {R"(["resume","s",5,"g"])", R"({"t":"resume","session_id":"s","at":5,"sig":"g"})"},
      {R"({"t":"resume","session_id":"s","at":5,"sig":"g","last_entry":"i-9"})",
       R"({"t":"resume","session_id":"s","at":5,"sig":"g","last_entry":"i-9"})"},
  };
  for (const Case& c : cases) check(c);
}

// Covers records inside messages, where an entry's kind carries its own `type`. That tag can
// follow the other fields and can be a word or an index: 1 reads as agent, and 5 is refused
// because the five words end at index 4. A log event likewise takes index 2 as joined and refuses
// 22, while `on` refuses an integer.
TEST(WireReading, NestedRecords) {
  const std::string agent = R"({"provider":"claude","name":"A"})";
  // Leaves the message and its entry open, so each tail supplies the kind's value and then two
  // closing braces. It gives no turn, which is why the expected outputs show "turn":null.
  const std::string entry_head = R"({"t":"entry","entry":{"id":"e","at":3,"kind":)";
  // Holds the fields in written order, so it serves as input and as expected output. The row with
  // event 2 and an extra `x` must also come back as exactly this line.
  const std::string log_line =
      R"({"session_id":"s","seq":2,"at":5,"on":"here","event":"joined","detail":"","prev":"","hash":"h","sig":"g"})";
  // In array form an entry can't skip its turn. The third place of ["e",3,{...}] is read as the
  // turn, so the map there fails with "expected a string", and ["e",3,null] supplies the turn but
  // stops at length 3 of 4.
  const Case cases[] = {
      {entry_head + R"({"text":"hi","type":"person"}}})",
       R"({"t":"entry","entry":{"id":"e","at":3,"turn":null,"kind":{"type":"person","text":"hi"}}})"},
      {entry_head + R"({"type":1,"agent":)" + agent + R"(,"asked_by":"there","text":"ok","x":1}}})",
       R"({"t":"entry","entry":{"id":"e","at":3,"turn":null,"kind":{"type":"agent","agent":)" + agent +
           R"(,"asked_by":"there","text":"ok"}}})"},
      {entry_head + R"({"type":5,"text":"hi"}}})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {entry_head + R"({"text":"hi"}}})", "missing field `type`"},
      {entry_head + R"({"type":"chat","text":"hi"}}})",
       "unknown variant `chat`, expected one of `person`, `agent`, `step`, `request`, `note`"},
      {entry_head + R"({"type":"request","agent":)" + agent +
           R"(,"asked_by":"here","request":{"request_id":"r","capability":"git","command":"c","state":3}}}})",
       R"({"t":"entry","entry":{"id":"e","at":3,"turn":null,"kind":{"type":"request","agent":)" + agent +
           R"(,"asked_by":"here","ask_text":null,"request":{"request_id":"r","capability":"git","command":"c",)"
           R"("description":null,"state":"allowed","deadline":null}}}})"},
      {entry_head + R"({"type":"request","agent":)" + agent + R"(,"asked_by":"here"}}})", "missing field `request`"},
      {R"({"t":"entry","entry":["e",3,{"type":"person","text":"hi"}]})",
       "invalid type: map, expected a string"},
      {R"({"t":"entry","entry":["e",3,null]})", "invalid length 3, expected struct SharedEntry with 4 elements"},
      {R"({"t":"repo","repo":{"dirty":true}})",
       R"({"t":"repo","repo":{"remote":null,"branch":null,"commit":null,"ahead":null,"dirty":true}})"},
      {R"({"t":"repo","repo":{"remote":"o"}})", "missing field `dirty`"},
      {R"({"t":"repo","repo":{"ahead":4294967295,"dirty":false}})",
       R"({"t":"repo","repo":{"remote":null,"branch":null,"commit":null,"ahead":4294967295,"dirty":false}})"},
      {R"({"t":"repo","repo":{"ahead":4294967296,"dirty":false}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"repo","repo":{"ahead":-1,"dirty":false}})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"grants","grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off"}})",
       "missing field `screen`"},
      {R"({"t":"grants","grants":{"read":"off","read":"off"}})", "duplicate field `read`"},
      {R"({"t":"grants","grants":{"read":"Off","edit":"off","command":"off","git":"off","delete":"off","network":"off","screen":"off"}})",
       "unknown variant `Off`, expected one of `off`, `ask`, `allow`"},
      {R"({"t":"log","entry":)" + log_line + "}", R"({"t":"log","entry":)" + log_line + "}"},
      {R"({"t":"log","entry":{"session_id":"s","seq":2,"at":5,"on":"here","event":2,"detail":"","prev":"","hash":"h","sig":"g","x":0}})",
       R"({"t":"log","entry":)" + log_line + "}"},
      {R"({"t":"log","entry":{"session_id":"s","seq":2,"at":5,"on":"here","event":22,"detail":"","prev":"","hash":"h","sig":"g"}})",
       "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {R"({"t":"log","entry":{"session_id":"s","seq":2,"at":5,"on":1,"event":"joined","detail":"","prev":"","hash":"h","sig":"g"}})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"t":"log","entry":{"session_id":"s","seq":2.5,"at":5,"on":"here","event":"joined","detail":"","prev":"","hash":"h","sig":"g"}})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"t":"log","entry":{"session_id":"s","seq":2,"at":5,"on":"here","event":"joined","detail":"","prev":"","hash":"h"}})",
       "missing field `sig`"},
  };
  for (const Case& c : cases) check(c);
}

// Builds messages in code instead of reading them, so it checks the writer and the members'
// default values without depending on the reader.
TEST(WireWriting, EveryFieldInOrderAndAbsentOnesAsNull) {
  EXPECT_EQ(json::to_text(Wire(wire::Verified{})), R"({"t":"verified"})");
  // Only the folder and end time are set; the rest keeps its defaults.
  const std::string offer = json::to_text(Wire(wire::Offer{.folder = "f", .ends_at = 9}));
  // Checking just the tail pins the default duration and the null agent without fixing how default
  // rules and grants are written.
  EXPECT_TRUE(offer.ends_with(R"("duration":"hour","agent":null})")) << offer;
  // The turn is left unset and must still appear as null between `at` and `kind`, with `type`
  // ahead of the kind's own fields.
  EXPECT_EQ(json::to_text(Wire(wire::Entry{.entry = {.id = "e", .at = 1, .kind = SharedPerson{"x"}}})),
            R"({"t":"entry","entry":{"id":"e","at":1,"turn":null,"kind":{"type":"person","text":"x"}}})");
  // The word can be had without writing the message, and it matches the underscore spelling used
  // in `t`.
  EXPECT_EQ(wire_word(Wire(wire::ExtendReply{})), "extend_reply");
}

}  // namespace
}  // namespace yw::protocol
