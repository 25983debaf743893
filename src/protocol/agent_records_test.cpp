/*
 * Checks the JSON forms of the agent records, the loading of an agent's two stored columns, and
 * the provider helpers. The first three tests are tables: each row picks a record type through
 * read_back, and run compares the returned message with the one the row wants. Messages are
 * matched in full, column included, so a change in the parser's wording or in where it stops fails
 * here. The later tests build records in code, capture stderr to count warnings, and write a real
 * file under the temp folder to see a snapshot change.
 */
#include "protocol/agent_summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "protocol/agent_row.hpp"
#include "protocol/binary_snapshot.hpp"
#include "protocol/claude_cost_baseline.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/model_info.hpp"
#include "protocol/records_test_support.hpp"

namespace yw::protocol {
namespace {

// "" when the text reads as T and writes back as `written` (when given), else the message.
template <class T>
std::string read_back(std::string_view text, std::string_view written) {
  auto got = json::from_text<T>(text);
  if (!got) return got.error().message();
  std::string again = json::to_text(*got);
  // A failed read has already returned, so `written` matters only for text that reads. A mismatch
  // yields a message starting with "written as", which no row wants, so run fails and prints the
  // text that was really produced. With `written` empty only the read is checked.
  if (!written.empty() && again != written) return "written as " + again;
  return "";
}

struct ReadCase {
  std::string name;
  // Every instantiation of read_back has this signature, so rows for different record types fit in
  // one table.
  std::string (*read)(std::string_view, std::string_view);
  std::string text;
  std::string want;          // "" when the text reads
  // The initializer lets a row stop after `want`, as the rows that expect an error do.
  std::string written = {};  // the text written back, when checked
};

void run(const ReadCase& c) {
  // Every row fails at the same line below, so the trace is what tells which row it was.
  SCOPED_TRACE(c.name);
  EXPECT_EQ(c.read(c.text, c.written), c.want);
}

// Every key of this record may be absent, in object or array form. Absent and null still differ: a
// null `attention` is accepted, while a null `background` is refused because a list is expected.
// An empty `background` is not written, whereas the other three keys are written as null.
TEST(LiveStateForm, ReadsAndWritesEachKey) {
  // Columns count from 1 and depend on the kind of error. A bad number is reported at its last
  // digit: in {"progress":[1,4294967296]} the number fills columns 16 to 25, so the error says 25.
  // A value of the wrong shape is reported before it opens: {"progress":{}} gives 12, the colon. A
  // repeated key is caught at the end of its name, column 29, before its value is read, and a
  // first value of null still counts as a first use.
  const ReadCase cases[] = {
      {"empty object", read_back<LiveState>, "{}", "", R"({"attention":null,"activity":null,"progress":null})"},
      {"empty array", read_back<LiveState>, "[]", "", R"({"attention":null,"activity":null,"progress":null})"},
      {"array ends early", read_back<LiveState>, R"([null,{"kind":"read","target":"a"}])", "",
       R"({"attention":null,"activity":{"kind":"read","target":"a"},"progress":null})"},
      {"null background", read_back<LiveState>, R"({"background":null})",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {"empty background left out", read_back<LiveState>, R"({"background":[]})", "",
       R"({"attention":null,"activity":null,"progress":null})"},
      {"progress pair", read_back<LiveState>, R"({"progress":[3,5]})", "",
       R"({"attention":null,"activity":null,"progress":[3,5]})"},
      {"progress of one", read_back<LiveState>, R"({"progress":[3]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {"progress of three", read_back<LiveState>, R"({"progress":[1,2,3]})", "trailing characters at line 1 column 18"},
      {"negative progress", read_back<LiveState>, R"({"progress":[-1,2]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"progress beyond u32", read_back<LiveState>, R"({"progress":[1,4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {"progress object", read_back<LiveState>, R"({"progress":{}})",
       "invalid type: map, expected a tuple of size 2 at line 1 column 12"},
      {"unknown nested key skipped", read_back<LiveState>, R"({"x":{"y":[1,[2]]},"activity":["k","t"]})", "",
       R"({"attention":null,"activity":{"kind":"k","target":"t"},"progress":null})"},
      {"duplicate after null", read_back<LiveState>, R"({"attention":null,"attention":null})",
       "duplicate field `attention` at line 1 column 29"},
      {"not a record", read_back<LiveState>, "3", "invalid type: integer `3`, expected struct LiveState at line 1 column 1"},
      {"trailing text", read_back<LiveState>, "{} x", "trailing characters at line 1 column 4"},
      {"trailing space", read_back<LiveState>, "{} \r\n", ""},
  };
  for (const ReadCase& c : cases) run(c);
}

// Keys may come in any order in an object, but an array goes strictly by field position, so
// optional fields at the front need a null placeholder. `option_count` becomes 0 when absent, yet
// an explicit null is refused.
TEST(LiveStateForm, AttentionActivityAndTasks) {
  // The length in an array error is the position of the first required element that is missing,
  // not the number of elements given. For Attention, [5] fills `command_len`, `digest` may be
  // absent, and `request_id` at index 2 may not, hence "invalid length 2". When an object lacks
  // several keys, the first in field order is named, at the closing brace.
  const ReadCase cases[] = {
      {"attention without option_count", read_back<Attention>,
       R"({"request_id":"r","kind":"tool","tool_name":"Bash","title":"Run"})", "",
       R"({"request_id":"r","kind":"tool","tool_name":"Bash","title":"Run","option_count":0})"},
      {"null option_count", read_back<Attention>,
       R"({"request_id":"r","kind":"tool","tool_name":"Bash","title":"Run","option_count":null})",
       "invalid type: null, expected u32 at line 1 column 84"},
      {"all keys", read_back<Attention>,
       R"({"command_len":12,"digest":"d","request_id":"r","kind":"question","tool_name":"Ask","title":"Q","option_count":3})",
       ""},
      {"array with defaulted tail", read_back<Attention>, R"([null,null,"r","tool","Bash","Run"])", "",
       R"({"request_id":"r","kind":"tool","tool_name":"Bash","title":"Run","option_count":0})"},
      {"array of one", read_back<Attention>, "[5]",
       "invalid length 2, expected struct Attention with 7 elements at line 1 column 3"},
      {"first missing key named", read_back<Attention>, R"({"tool_name":"Bash","title":"Run"})",
       "missing field `request_id` at line 1 column 34"},
      {"unknown kind", read_back<Attention>, R"({"request_id":"r","kind":"ask","tool_name":"B","title":"T"})",
       "unknown variant `ask`, expected one of `tool`, `plan`, `question` at line 1 column 30"},
      {"kind as one-key object", read_back<Attention>,
       R"({"request_id":"r","kind":{"tool":null},"tool_name":"B","title":"T"})", "",
       R"({"request_id":"r","kind":"tool","tool_name":"B","title":"T","option_count":0})"},
      {"activity with extra key", read_back<Activity>, R"({"kind":"read","target":"x","extra":{"y":[1]}})", "",
       R"({"kind":"read","target":"x"})"},
      {"activity array of one", read_back<Activity>, R"(["read"])",
       "invalid length 1, expected struct Activity with 2 elements at line 1 column 8"},
      {"task with required keys only", read_back<BackgroundTask>,
       R"({"id":"b","kind":"shell","description":"d","started_at":-5})", "",
       R"({"id":"b","kind":"shell","description":"d","started_at":-5})"},
      {"task without description", read_back<BackgroundTask>, R"({"id":"b","kind":"shell","started_at":1})",
       "missing field `description` at line 1 column 40"},
      {"task with fractional start", read_back<BackgroundTask>,
       R"({"id":"b","kind":"k","description":"d","started_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 55"},
      {"task array ends after start", read_back<BackgroundTask>, R"(["b","k","d",4])", "",
       R"({"id":"b","kind":"k","description":"d","started_at":4})"},
      {"task array ends before start", read_back<BackgroundTask>, R"(["b","k","d"])",
       "invalid length 3, expected struct BackgroundTask with 8 elements at line 1 column 13"},
  };
  for (const ReadCase& c : cases) run(c);
}

// The unknown-turn counters may be absent and are then not written, but the token counts,
// `cost_usd` and `turns` are required. That is why "{}" is an error for UsageTotals, although it
// reads as an empty LiveState.
TEST(LiveStateForm, UsageModelsAndCostBaseline) {
  // In array form the four counters come first, so [1,2,3,4] holds counters alone and fails at
  // index 4, `input_tokens`. A baseline object may omit `total`, but its array may not: in
  // ["s",[]] the list lands in the slot of `total` and is refused as a non-number. An integer cost
  // is accepted and written back as a float, 2 becoming 2.0.
  const ReadCase cases[] = {
      {"totals without turn counters", read_back<UsageTotals>,
       R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":2,"turns":4})", "",
       R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":2.0,"turns":4})"},
      {"totals without turns", read_back<UsageTotals>,
       R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":2})",
       "missing field `turns` at line 1 column 71"},
      {"column default", read_back<UsageTotals>, "{}", "missing field `input_tokens` at line 1 column 2"},
      {"totals array of four", read_back<UsageTotals>, "[1,2,3,4]",
       "invalid length 4, expected struct UsageTotals with 9 elements at line 1 column 9"},
      {"totals array of six", read_back<UsageTotals>, "[null,null,null,null,1,2]",
       "invalid length 6, expected struct UsageTotals with 9 elements at line 1 column 25"},
      {"totals with counters", read_back<UsageTotals>,
       R"({"input_unknown_turns":1,"cost_unknown_turns":2,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.25,"turns":0})",
       ""},
      {"model of id and label", read_back<ModelInfo>, R"({"id":"m","label":"M"})", "",
       R"({"id":"m","label":"M","efforts":[],"default_effort":null,"is_default":false})"},
      {"model array of two", read_back<ModelInfo>, R"(["m","M"])", "",
       R"({"id":"m","label":"M","efforts":[],"default_effort":null,"is_default":false})"},
      {"model array of one", read_back<ModelInfo>, R"(["m"])",
       "invalid length 1, expected struct ModelInfo with 5 elements at line 1 column 5"},
      {"model efforts null", read_back<ModelInfo>, R"({"id":"m","label":"M","efforts":null})",
       "invalid type: null, expected a sequence at line 1 column 36"},
      {"baseline without total", read_back<ClaudeCostBaseline>, R"({"session_ref":"s","results":["r"]})", "",
       R"({"session_ref":"s","total":null,"results":["r"]})"},
      {"baseline array of two", read_back<ClaudeCostBaseline>, R"(["s",1.5])",
       "invalid length 2, expected struct ClaudeCostBaseline with 3 elements at line 1 column 9"},
      {"baseline array with null total", read_back<ClaudeCostBaseline>, R"(["s",null,[]])", ""},
      {"baseline array without total", read_back<ClaudeCostBaseline>, R"(["s",[]])",
       "invalid type: sequence, expected f64 at line 1 column 5"},
      {"image array of one", read_back<ImageAttachment>, R"(["image/png"])",
       "invalid length 1, expected struct ImageAttachment with 2 elements at line 1 column 13"},
  };
  for (const ReadCase& c : cases) run(c);
}

// JSON has no NaN or infinity, so both are written as null, and null must read back or the token
// counts stored beside it would be lost.
TEST(LiveStateForm, NonFiniteCostIsStoredAsNullAndReadsBack) {
  for (double cost : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    UsageTotals totals{.input_tokens = 10, .output_tokens = 20, .cache_read_tokens = 0, .cost_usd = cost, .turns = 3};
    std::string text = json::to_text(totals);
    EXPECT_EQ(text, R"({"input_tokens":10,"output_tokens":20,"cache_read_tokens":0,"cost_usd":null,"turns":3})");
    auto back = json::from_text<UsageTotals>(text);
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->input_tokens, 10u);
    EXPECT_EQ(back->turns, 3u);
    // Infinity also comes back as NaN. NaN never equals itself, so the fields are checked one by
    // one instead of comparing whole records.
    EXPECT_TRUE(std::isnan(back->cost_usd));
    // The row reader keeps the token counts too.
    EXPECT_EQ(usage_from_row("a1", text).output_tokens, 20u);
  }
  // Only null stands in for a number; a string in the same place is still an error, reported at
  // its closing quote.
  auto wrong = json::from_text<UsageTotals>(
      R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cost_usd":"x","turns":4})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), R"(invalid type: string "x", expected f64 at line 1 column 72)");
}

// Warnings are remembered for the life of the process, so the bad text goes under an agent id that
// no other test here uses.
TEST(AgentRow, BadColumnsFallBackAndWarnOncePerAgent) {
  const std::string good = R"({"input_tokens":5,"output_tokens":6,"cache_read_tokens":7,"cost_usd":0.5,"turns":1})";
  testing::internal::CaptureStderr();
  EXPECT_EQ(usage_from_row("agent-good", good).input_tokens, 5u);
  // "{}" lacks required keys, so this stays quiet only through the special case in usage_from_row.
  // The live state line below needs none, as its keys may all be absent.
  EXPECT_EQ(usage_from_row("agent-new", "{}"), UsageTotals{});
  EXPECT_EQ(live_state_from_row("agent-new", "{}"), LiveState{});
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");

  // The first capture has ended by now, so this one holds only the output of the three bad reads.
  testing::internal::CaptureStderr();
  EXPECT_EQ(usage_from_row("agent-bad", R"({"input_tokens":-1})"), UsageTotals{});
  // Second bad usage text for the same agent: it still falls back to zero totals but adds no
  // warning, even though the error differs from the first.
  EXPECT_EQ(usage_from_row("agent-bad", "not json"), UsageTotals{});
  EXPECT_EQ(live_state_from_row("agent-bad", R"({"progress":[1]})"), LiveState{});
  std::string warned = testing::internal::GetCapturedStderr();
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // Restarts one character after each hit and ends when find returns npos.
    for (std::size_t at = warned.find(needle); at != std::string::npos; at = warned.find(needle, at + 1)) ++n;
    return n;
  };
  // Three bad reads give two warnings, one for each column, and each names the agent once.
  EXPECT_EQ(count("agent-bad"), 2u) << warned;
  EXPECT_EQ(count("usage_json"), 1u) << warned;
  EXPECT_EQ(count("live_json"), 1u) << warned;
  EXPECT_EQ(count("WARN"), 2u) << warned;
}

TEST(AgentRecords, RoundTrips) {
  Attention attention{.command_len = 40, .digest = "d", .request_id = "r", .kind = PermissionKind::kQuestion,
                      .tool_name = "Ask", .title = "Which?", .option_count = 3};
  BackgroundTask task{.id = "b", .kind = "shell", .description = "build", .started_at = -1, .command = "make",
                      .status = "running", .ended_at = 9, .summary = "done"};
  // Progress runs from 0 to 4294967295, both ends of u32.
  LiveState live{.attention = attention, .activity = Activity{"edit", "a.cpp"}, .progress = Progress{0, 4294967295u},
                 .background = {task, BackgroundTask{.id = "c", .kind = "k", .description = "", .started_at = 0}}};
  // Mixes a set counter, a zero counter and an absent one, so zero and absent must stay distinct.
  // `input_tokens` is the largest u64, which a detour through double would round.
  UsageTotals usage{.input_unknown_turns = 1, .output_unknown_turns = 0, .cache_read_unknown_turns = std::nullopt,
                    .cost_unknown_turns = 4294967295u, .input_tokens = 18446744073709551615u, .output_tokens = 2,
                    .cache_read_tokens = 3, .cost_usd = 1.5, .turns = 7};
  ModelInfo model{.id = "m", .label = "Model", .efforts = {"low", "high"}, .default_effort = "low", .is_default = true};
  AgentSummary agent{.id = "a", .provider = *ProviderId::parse("gemini"), .title = "t", .short_name = "s",
                     .cwd = "/w", .model = "m", .effort = "high", .mode = AccessMode::kReadOnly,
                     .status = AgentStatus::kNeedsInput, .session_ref = "sr", .preview = "p", .last_error = "e",
                     .job_id = "j", .created_at = 1, .updated_at = 2, .archived_at = 3, .usage = usage,
                     .attention = attention, .activity = Activity{"k", "t"}, .progress = Progress{1, 2},
                     .queued = {QueuedMessage{"q", "text", 2, 5}}, .background = {task}};
  test::expect_round_trip(attention);
  test::expect_round_trip(task);
  test::expect_round_trip(live);
  // Default records cover the absent and empty forms that the filled ones above do not reach.
  test::expect_round_trip(LiveState{});
  test::expect_round_trip(usage);
  test::expect_round_trip(model);
  test::expect_round_trip(ModelInfo{.id = "m", .label = "M"});
  test::expect_round_trip(ProviderInfo{.provider = ProviderId::claude(), .name = "Claude Code", .installed = true,
                                       .binary = "/usr/bin/claude", .version = "2.0", .models = {model},
                                       .error = std::nullopt});
  test::expect_round_trip(ProviderInfo{.provider = ProviderId::codex()});
  test::expect_round_trip(ImageAttachment{"image/png", "iVBORw0KGgo="});
  test::expect_round_trip(QueuedMessage{"q", "hi", 0, -1});
  // 0.125 is exact in binary, so equality after the trip is a fair check.
  test::expect_round_trip(ClaudeCostBaseline{"s", 0.125, {"r1", "r2"}});
  test::expect_round_trip(ClaudeCostBaseline{"s", std::nullopt, {}});
  test::expect_round_trip(agent);
  test::expect_round_trip(AgentSummary{});
}

TEST(AgentRecords, ProviderInfoKeys) {
  // An unset name is left out, while an unset binary, version or error is written as null.
  EXPECT_EQ(json::to_text(ProviderInfo{.provider = ProviderId::codex()}),
            R"({"provider":"codex","installed":false,"binary":null,"version":null,"models":[],"error":null})");
  // The id is validated while parsing, so the message carries the position where the id string
  // ends, column 20.
  auto back = json::from_text<ProviderInfo>(R"({"provider":"Bad id","installed":true,"binary":null,"version":null,"models":[],"error":null})");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "invalid provider id Bad id at line 1 column 20");
}

TEST(Providers, NameMapAndFindInfo) {
  // Dereferences the parse result unchecked, so pass only well-formed ids.
  auto acp = [](std::string_view id) { return *ProviderId::parse(id); };
  // Codex has no name and gemini appears twice, to pin down how both helpers treat gaps and
  // duplicates.
  std::vector<ProviderInfo> list = {
      {.provider = ProviderId::claude(), .name = "Claude Code", .version = "1"},
      {.provider = ProviderId::codex()},
      {.provider = acp("gemini"), .name = "Gemini"},
      {.provider = acp("gemini"), .name = "Gemini CLI", .version = "2"},
  };
  // An entry without a name gets no key, and for a repeated id the last name wins, the reverse of
  // find_info below.
  EXPECT_EQ(providers::name_map(list),
            (std::map<std::string, std::string>{{"claude", "Claude Code"}, {"gemini", "Gemini CLI"}}));
  EXPECT_TRUE(providers::name_map({}).empty());

  EXPECT_EQ(providers::find_info(list, ProviderId::claude())->version, "1");
  EXPECT_EQ(providers::find_info(list, acp("gemini"))->name, "Gemini");  // the first entry wins
  EXPECT_FALSE(providers::find_info(list, acp("goose")).has_value());
  EXPECT_FALSE(providers::find_info({}, ProviderId::codex()).has_value());
}

TEST(Providers, BinarySnapshotNoticesChanges) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("yw_snapshot_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path claude = dir / "claude";
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // snapshot looks.
  std::ofstream(claude) << "v1";
  // Covers three outcomes: claude resolves to a real file, codex to a path with nothing there, and
  // gemini is unknown to the lookup. Only the first may appear in the snapshot.
  std::map<std::string, fs::path> programs = {{"claude", claude}, {"codex", dir / "missing"}};
  providers::BinaryLookup lookup = [&](std::string_view id) -> std::optional<fs::path> {
    auto it = programs.find(std::string(id));
    if (it == programs.end()) return std::nullopt;
    return it->second;
  };
  auto first = providers::binary_snapshot({"claude", "codex", "gemini"}, lookup);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("claude").path, claude);
  EXPECT_EQ(first.at("claude").size, 2u);

  // The length goes from 2 bytes to 11, so the change shows in the size even if both writes share
  // a timestamp.
  std::ofstream(claude) << "version two";
  auto second = providers::binary_snapshot({"claude", "codex", "gemini"}, lookup);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.at("claude").size, 11u);

  // A file that has gone drops out of the snapshot instead of causing an error.
  fs::remove(claude);
  EXPECT_TRUE(providers::binary_snapshot({"claude"}, lookup).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace yw::protocol
