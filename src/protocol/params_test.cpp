/*
 * Feeds JSON text to read_params and compares either the exact failure message or the fields of
 * the record that comes out. Most tests are tables of method, params and wanted message, run
 * through failure(); values that should read go through read_as(), which also checks the variant
 * alternative. The first tests pin the registry, the later ones the rules of the reader: array and
 * object forms, the order in which faults are reported, defaults, and the nested job and schedule
 * types. The messages are compared whole, so a change of wording in the JSON reader shows up here.
 */
#include "protocol/params.hpp"

#include <gtest/gtest.h>

#include <set>

namespace yw::protocol {
namespace {

// Text that does not parse is reported as a test failure and replaced by a default Value, so a
// typo in a table is named by its text and the run goes on.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// The failure message of reading `params` for `method`, or "" when it reads.
std::string failure(std::string_view method, std::string_view params) {
  // The empty string stands for success, which is why tables below use an empty `want` for params
  // that must read.
  auto read = read_params(method, parsed(params));
  return read ? std::string() : read.error().message();
}

// Reads params that are expected to be good and unwraps them. On a failed read or a wrong
// alternative the test is marked as failed and an empty record is returned, so std::get is never
// reached with the wrong type and the remaining checks still run.
template <class Record>
Record read_as(std::string_view method, std::string_view params) {
  auto read = read_params(method, parsed(params));
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(read.has_value()) << method << " " << params << ": " << read.error().message();
  if (!read || !std::holds_alternative<Record>(*read)) {
    ADD_FAILURE() << method << " did not read as the expected record";
    return Record{};
  }
  return std::get<Record>(std::move(*read));
}

TEST(ParamsRegistry, EveryMethodReadsItsOwnRecord) {
  // Spelled out by hand instead of derived from Params, so that a swap of two methods in the
  // registry, which would still compile, shows as a difference at that position.
  const ParamsMethod want[] = {
      {"share.state", "GetShare"},
      {"share.invite", "ShareInvite"},
      {"share.join", "ShareJoin"},
      {"share.verify", "ShareVerify"},
      {"share.accept", "ShareAccept"},
      {"share.end", "ShareEndNow"},
      {"share.dismiss", "ShareDismiss"},
      {"share.extend", "ShareExtend"},
      {"share.set_rules", "ShareSetRules"},
      {"share.log", "GetShareLog"},
      {"share.peers", "ListSharePeers"},
      {"share.peer_update", "UpdateSharePeer"},
      {"server.info", "GetServerInfo"},
      {"server.release_notes", "GetReleaseNotes"},
      {"update.get", "GetUpdate"},
      {"update.check", "CheckUpdate"},
      {"client.features", "SetClientFeatures"},
      {"client.journal", "ClientJournal"},
      {"agents.list", "ListAgents"},
      {"agents.create", "CreateAgent"},
      {"agents.send", "SendMessage"},
      {"agents.unqueue", "UnqueueMessage"},
      {"agents.send_queued_now", "SendQueuedNow"},
      {"agents.interrupt", "InterruptAgent"},
      {"agents.stop_task", "StopBackgroundTask"},
      {"agents.task_output", "GetTaskOutput"},
      {"agents.respond", "RespondPermission"},
      {"agents.set_mode", "SetAgentMode"},
      {"agents.switch_provider", "SwitchProvider"},
      {"agents.set_model", "SetAgentModel"},
      {"agents.rename", "RenameAgent"},
      {"agents.archive", "ArchiveAgent"},
      {"agents.delete", "DeleteAgent"},
      {"timeline.subscribe", "SubscribeTimeline"},
      {"timeline.unsubscribe", "UnsubscribeTimeline"},
      {"timeline.fetch", "FetchTimeline"},
      {"providers.list", "ListProviders"},
      {"profile.interests", "GetInterests"},
      {"fs.list_dir", "ListDir"},
      {"screen.frame", "GetScreenFrame"},
      {"screen.click", "ScreenClick"},
      {"screen.type", "ScreenType"},
      {"agents.image", "GetAgentImage"},
      {"screen.clipboard_get", "GetClipboard"},
      {"screen.clipboard_set", "SetClipboard"},
      {"fs.search_dirs", "SearchDirs"},
      {"system.snapshot", "GetSystemSnapshot"},
      {"usage.limits", "GetUsageLimits"},
      {"stats.today", "GetTodayStats"},
      {"jobs.list", "ListJobs"},
      {"jobs.save", "SaveJob"},
      {"jobs.delete", "DeleteJob"},
      {"jobs.run_now", "RunJobNow"},
      {"jobs.cancel_run", "CancelJobRun"},
      {"jobs.runs", "ListJobRuns"},
      {"jobs.preview_schedule", "PreviewSchedule"},
      {"devices.list", "ListDevices"},
      {"sessions.list", "ListSessions"},
      {"sessions.import", "ImportSession"},
      {"auth.challenge", "GetApprovalChallenge"},
      {"devices.approval_status", "GetApprovalStatus"},
      {"devices.register_approval_key", "RegisterApprovalKey"},
      {"devices.set_role", "SetDeviceRole"},
      {"devices.revoke", "RevokeDevice"},
      {"away.set", "SetAway"},
      {"away.end", "EndAway"},
      {"away.get", "GetAway"},
      {"away.summary", "GetAwaySummary"},
      {"notify.set_prefs", "SetNotifyPrefs"},
      {"notify.test", "SendTestNotification"},
      {"push.live_register", "RegisterLive"},
      {"push.live_end", "EndLive"},
      {"trust.list", "ListTrust"},
      {"trust.add", "AddTrust"},
      {"trust.dismiss", "DismissTrust"},
      {"devices.pairing_offer", "GetPairingOffer"},
      {"pairing.open", "OpenPairing"},
      {"pairing.pending", "GetPendingPairing"},
      {"pairing.confirm", "ConfirmPairing"},
      {"pairing.refuse", "RefusePairing"},
      {"push.register", "RegisterPush"},
      {"update.install", "InstallUpdate"},
      {"trust.remove", "RemoveTrust"},
  };
  auto got = params_methods();
  // An ASSERT, because the loop below indexes `want` by the size of `got` and would run past its
  // end if the registry had grown.
  ASSERT_EQ(got.size(), std::size(want));
  // Collects the names to find duplicates: lookup stops at the first match, so a second entry of
  // the same name could never be reached.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].method);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].record, want[i].record);
    names.insert(got[i].method);
    // Null, what a frame without params carries, names the record the method really reads.
    EXPECT_EQ(failure(want[i].method, "null"),
              "invalid params: invalid type: null, expected struct " + std::string(want[i].record));
  }
  EXPECT_EQ(names.size(), got.size());
  // Method names are matched byte for byte: a capital letter or a trailing space makes an unknown
  // method, and the message repeats the name as it was sent.
  EXPECT_EQ(failure("agents.Send", "{}"), "unknown method agents.Send");
  EXPECT_EQ(failure("agents.send ", "{}"), "unknown method agents.send ");
}

// A record without fields still checks the shape of its params. An object passes whatever keys it
// holds, because unknown keys are ignored, and an array passes only when empty, since even one
// element is more than the record has fields.
TEST(ParamsRegistry, RecordsWithoutFieldsTakeAnyObjectAndTheEmptyArray) {
  const std::string_view methods[] = {
      "share.state",   "share.end",       "share.dismiss",       "share.peers",  "server.info",
      "update.get",    "update.check",    "update.install",      "jobs.list",    "devices.list",
      "auth.challenge", "devices.approval_status", "pairing.open", "pairing.pending", "away.end",
      "away.get",      "away.summary",    "notify.test",         "trust.list",   "screen.clipboard_get",
      "system.snapshot", "stats.today"};
  for (std::string_view method : methods) {
    SCOPED_TRACE(method);
    EXPECT_EQ(failure(method, "{}"), "");
    EXPECT_EQ(failure(method, R"({"anything":[1,{"deep":true}]})"), "");
    EXPECT_EQ(failure(method, "[]"), "");
    EXPECT_EQ(failure(method, "[1]"), "invalid params: invalid length 1, expected fewer elements in array");
  }
  // A record that does have fields refuses a plain string as well, and the message quotes the
  // string and names the record.
  EXPECT_EQ(failure("share.join", R"("x")"), R"(invalid params: invalid type: string "x", expected struct ShareJoin)");
}

// Records may also come as arrays, with elements in field order. When the array ends early, fields
// with a default are filled in until one without a default is met; the reported length is that
// field's index, not the number of elements sent.
TEST(Params, ArrayFormsStopAtTheFirstFieldWithoutDefault) {
  struct Case {
    std::string_view method, params, want;
  };
  // For `agents.send` with two elements, agent_id and text are present, images defaults, and
  // client_message_id stops the read at length 3 of 4. For `share.extend` with none, two fields
  // default and the third stops it at 2. That third field is optional, yet an array must spell it
  // out as null, while an object may leave it out. `notify.set_prefs` has no array form at all.
  const Case cases[] = {
      {"agents.send", R"(["a","hi"])", "invalid length 3, expected struct SendMessage with 4 elements"},
      {"agents.send", R"(["a","hi",[],"m",5])", "invalid length 5, expected fewer elements in array"},
      {"agents.send", R"(["a","hi",[],"m"])", ""},
      {"share.extend", "[]", "invalid length 2, expected struct ShareExtend with 3 elements"},
      {"share.extend", "[5,true]", "invalid length 2, expected struct ShareExtend with 3 elements"},
      {"share.extend", "[5,true,null]", ""},
      {"share.accept", "[1]", "invalid length 1, expected struct ShareAccept with 4 elements"},
      {"share.join", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"share.log", R"([null,"all"])", ""},
      {"share.invite", R"(["a",["off","ask","allow","off","off","off"],"hour"])",
       "invalid length 6, expected struct Grants with 7 elements"},
      {"agents.respond", "[]", "invalid length 1, expected struct RespondPermission with 4 elements"},
      {"agents.set_model", R"(["a"])", "invalid length 1, expected struct SetAgentModel with 3 elements"},
      {"agents.set_model", R"(["a",null,null])", ""},
      {"agents.switch_provider", R"(["a","codex"])", ""},
      {"agents.create", R"({"spec":["claude","/w","ask"],"client_request_id":"r"})",
       "invalid length 3, expected struct AgentSpec with 7 elements"},
      {"timeline.fetch", R"(["a"])", "invalid length 1, expected struct FetchTimeline with 4 elements"},
      {"timeline.fetch", R"(["a",null,null])", ""},
      {"timeline.subscribe", R"(["a"])", "invalid length 1, expected struct SubscribeTimeline with 3 elements"},
      {"away.set", R"(["sleep"])", "invalid length 2, expected struct SetAway with 4 elements"},
      {"push.register", R"([null,"t","sandbox","topic","pk","ck",1])",
       "invalid length 7, expected struct RegisterPush with 8 elements"},
      {"fs.list_dir", "[]", "invalid length 0, expected struct ListDir with 1 element"},
      {"server.release_notes", "[]", ""},
      {"devices.revoke", "[]", "invalid length 0, expected struct RevokeDevice with 1 element"},
      {"trust.add", R"(["ls"])", "invalid length 1, expected struct AddTrust with 2 elements"},
      {"jobs.runs", "[]", "invalid length 0, expected struct ListJobRuns with 2 elements"},
      {"jobs.runs", R"(["job"])", ""},
      {"client.journal", R"({"entries":[[5,"started"],{"text":"x"}]})", "missing field `at`"},
      {"push.live_register", "[]", ""},
      {"notify.set_prefs", "[]", "invalid type: sequence, expected struct SetNotifyPrefs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
    // The common prefix is added here so that the table shows only the reader's own text; an empty
    // `want` stays empty and means success.
    std::string want = c.want.empty() ? "" : "invalid params: " + std::string(c.want);
    EXPECT_EQ(failure(c.method, c.params), want);
  }
}

// With several faults in one object, the message depends on the names of the keys and not on their
// order in the text. Values that are present are checked before absent fields are noticed, so a
// wrong type hides a missing key.
TEST(Params, TheKeyThatSortsFirstReportsFirstAndMissingKeysLast) {
  struct Case {
    std::string_view method, params, want;
  };
  // In `screen.click`, `x` is reported before `y` although `y` is written first, and a bad
  // `double` is reported although `x` and `y` are both missing. Keys are case-sensitive:
  // `Agent_Id` counts as unknown and is ignored, so `agent_id` is the one reported missing. A null
  // `images` is refused, while leaving the key out, as the next case does, is fine.
  const Case cases[] = {
      // `before` (u64) sorts before `limit` (u32), whatever the order in the text.
      {"share.log", R"({"limit":"x","before":"y","filter":"all"})", R"(invalid type: string "y", expected u64)"},
      {"screen.click", R"({"y":"a","x":"b"})", R"(invalid type: string "b", expected f64)"},
      {"screen.click", R"({"double":1})", "invalid type: integer `1`, expected a boolean"},
      {"screen.click", R"({})", "missing field `x`"},
      {"agents.send", R"({"agent_id":7})", "invalid type: integer `7`, expected a string"},
      {"agents.send", R"({"text":5})", "invalid type: integer `5`, expected a string"},
      {"agents.send", R"({"Agent_Id":"a","text":"t","client_message_id":"m"})", "missing field `agent_id`"},
      {"agents.respond", "{}", "missing field `agent_id`"},
      {"agents.create", R"({"spec":null,"client_request_id":"r"})", "invalid type: null, expected struct AgentSpec"},
      {"agents.create", R"({"spec":{"provider":"claude","cwd":"/w","mode":"ask"},"images":null,"client_request_id":"r"})",
       "invalid type: null, expected a sequence"},
      {"agents.create", R"({"spec":{"provider":"claude","cwd":"/w","mode":"ask"}})", "missing field `client_request_id`"},
      {"devices.register_approval_key", R"({"public_key":"k"})", "missing field `weak`"},
      {"devices.register_approval_key", "{}", "missing field `public_key`"},
      {"share.log", "{}", "missing field `filter`"},
      {"share.invite", R"({"agent_id":"a","duration":"hour","grants":{"read":"off","edit":"off","command":"off","git":"off","delete":"off","network":"off"}})",
       "missing field `screen`"},
      {"jobs.cancel_run", R"({"id":"x"})", "missing field `run_id`"},
      {"trust.dismiss", R"({"command":"ls"})", "missing field `cwd`"},
      {"push.register", R"({"apns_token":"t","env":"sandbox","topic":"x","phone_key":"p","content_key_b64":"c","ts":1})",
       "missing field `sig`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
    // Unlike the array table, an empty `want` has no special meaning here: these cases are all
    // expected to fail.
    EXPECT_EQ(failure(c.method, c.params), "invalid params: " + std::string(c.want));
  }
}

// Separates a wrong kind of value, reported as `invalid type`, from a right kind that does not
// fit, reported as `invalid value`.
TEST(Params, ValueKindsAndTheirFailures) {
  struct Case {
    std::string_view method, params, want;
  };
  // 5.0 is a floating point number even though it is whole, so an integer field refuses its type.
  // 4294967296 is an integer, but one more than a u32 can hold, so its value is refused. A default
  // helps only when the key is absent: `minutes`, `refresh` and `features` may be left out, but
  // null is an error for them. An enum written as an object needs exactly one key, so a role with
  // both `view` and `full` fails.
  const Case cases[] = {
      {"share.accept", R"({"rules_version":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {"share.accept", R"({"rules_version":-1})", "invalid value: integer `-1`, expected u32"},
      {"share.accept", R"({"rules_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"timeline.subscribe", R"({"agent_id":"a","after_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"timeline.fetch", R"({"agent_id":"a","after_seq":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"client.journal", R"({"entries":[{"at":1.5,"text":"x"}]})", "invalid type: floating point `1.5`, expected i64"},
      {"away.set", R"({"mode":"sleep","until":1.5,"safe_steps":true,"source":"app"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"share.verify", R"({"matches":true,"remember":null})", "invalid type: null, expected a boolean"},
      {"share.extend", R"({"minutes":null})", "invalid type: null, expected u32"},
      {"devices.pairing_offer", R"({"refresh":null})", "invalid type: null, expected a boolean"},
      {"client.features", R"({"features":null})", "invalid type: null, expected a sequence"},
      {"client.features", R"({"features":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"client.features", R"({"language":1})", "invalid type: integer `1`, expected a string"},
      {"agents.archive", R"({"agent_id":"a","archived":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"agents.switch_provider", R"({"agent_id":"a","provider":"Claude"})", "invalid provider id Claude"},
      {"agents.switch_provider", R"({"agent_id":"a","provider":3})", "invalid type: integer `3`, expected a string"},
      {"agents.set_mode", R"({"agent_id":"a","mode":"Full"})",
       "unknown variant `Full`, expected one of `read_only`, `ask`, `auto`, `full`"},
      // In params a unit object must hold null; only buffered content also takes {}.
      {"agents.set_mode", R"({"agent_id":"a","mode":{"ask":{}}})", "invalid type: map, expected unit"},
      {"devices.set_role", R"({"id":"d","role":{"view":null,"full":null}})",
       "invalid value: map, expected map with a single key"},
      {"agents.respond", R"({"agent_id":"a","request_id":"r","decision":"allow"})",
       R"(invalid type: string "allow", expected internally tagged enum PermissionDecision)"},
      {"notify.set_prefs", R"({"categories":[]})", "invalid type: sequence, expected a map"},
      {"notify.set_prefs", R"({"categories":{"digest":"yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {"notify.set_prefs", R"({"timezone":null})", "invalid type: null, expected a string"},
      {"notify.set_prefs", R"({"quiet":{"start_min":1}})", "missing field `end_min`"},
      {"fs.search_dirs", R"({"query":"src","limit":-5})", "invalid value: integer `-5`, expected u32"},
      {"push.register", R"({"ts":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.params));
    EXPECT_EQ(failure(c.method, c.params), "invalid params: " + std::string(c.want));
  }
}

TEST(Params, DefaultsAndValuesThatRead) {
  // An empty object is enough here: minutes falls back to 0, and both optionals stay empty. The
  // array form of the same record would need its third element.
  auto extend = read_as<ShareExtend>("share.extend", "{}");
  EXPECT_EQ(extend.minutes, 0u);
  EXPECT_FALSE(extend.accept.has_value());
  EXPECT_FALSE(extend.id.has_value());

  // A variant without content may be written as its name or as an object with that name and null,
  // here `blocked`.
  auto log = read_as<GetShareLog>("share.log", R"({"filter":{"blocked":null}})");
  EXPECT_EQ(log.filter, LogFilter::kBlocked);
  EXPECT_FALSE(log.limit.has_value());

  // The outer record is in array form and the grants inside it in object form, so the two can be
  // mixed at different depths. Two of four elements suffice because the rest have defaults.
  auto accept = read_as<ShareAccept>(
      "share.accept",
      R"([3,{"read":"allow","edit":{"ask":null},"command":"off","git":"off","delete":"allow","network":"off","screen":"ask"}])");
  EXPECT_EQ(accept.rules_version, 3u);
  EXPECT_EQ(accept.grants.edit, Level::kAsk);
  // The JSON key is `delete`, which is a C++ keyword, so the member has the shorter name.
  EXPECT_EQ(accept.grants.del, Level::kAllow);
  EXPECT_FALSE(accept.folder.has_value());

  // Absent, `forget` means false, while `remembered` stays empty, so no answer can be told from an
  // explicit false.
  auto peer = read_as<UpdateSharePeer>("share.peer_update", R"({"key":"k"})");
  EXPECT_FALSE(peer.forget);
  EXPECT_FALSE(peer.remembered.has_value());

  // Integers are accepted for a floating point field, although 1.0 is refused for an integer one.
  auto click = read_as<ScreenClick>("screen.click", R"({"x":0,"y":1})");
  EXPECT_EQ(click.x, 0.0);
  EXPECT_EQ(click.y, 1.0);
  EXPECT_FALSE(click.double_click);
  // As with `delete`, the key `double` is a keyword in C++ and lands in a member of another name.
  EXPECT_TRUE(read_as<ScreenClick>("screen.click", R"({"x":0,"y":1,"double":true})").double_click);

  // To reach the fifth element, `now`, the two optional ones before it must be given as null; the
  // short form with two elements reads as well.
  auto sw = read_as<SwitchProvider>("agents.switch_provider", R"(["a","codex",null,null,true])");
  EXPECT_EQ(sw.provider, ProviderId::codex());
  EXPECT_TRUE(sw.now);

  // Null reads as no provider. The second read gives an id that is neither `claude` nor `codex`:
  // it becomes kAcp and keeps its text, hyphen, digit and underscore included.
  auto import = read_as<ImportSession>("sessions.import", R"({"session_id":"s","mode":"auto","provider":null})");
  EXPECT_FALSE(import.provider.has_value());
  import = read_as<ImportSession>("sessions.import", R"({"session_id":"s","mode":"auto","provider":"my-agent_2"})");
  // An ASSERT guards the dereference below; an empty optional would otherwise be undefined
  // behaviour.
  ASSERT_TRUE(import.provider.has_value());
  EXPECT_EQ(import.provider->which(), ProviderId::Which::kAcp);
  EXPECT_EQ(import.provider->text(), "my-agent_2");

  // Only the first two letters decide the language, so `TR-tr` is Turkish. The absent `features`
  // list reads as empty.
  auto features = read_as<SetClientFeatures>("client.features", R"({"language":"TR-tr"})");
  ASSERT_TRUE(features.language.has_value());
  EXPECT_FALSE(features.language->english());
  EXPECT_TRUE(features.features.empty());
  // The language is the first element here, and null leaves it unset instead of choosing English.
  EXPECT_TRUE(read_as<RegisterPush>("push.register", R"([null,"t","production","x","p","c",7,"s"])").language == std::nullopt);

  // Null means no value for `enabled`, while false and the empty list are kept as sent.
  auto live = read_as<RegisterLive>("push.live_register", R"({"enabled":null,"computer":false,"active_agents":[]})");
  EXPECT_FALSE(live.enabled.has_value());
  EXPECT_EQ(live.computer, false);
  EXPECT_EQ(live.active_agents, std::vector<std::string>{});

  // The preferences are sent at the top level of the params but end up in the inner `prefs`
  // record, and the unknown key `x` is ignored. Quiet hours of 1320 to 420 run from 22:00 to
  // 07:00; the reader accepts a start later than the end, because it does not compare the two.
  auto prefs = read_as<SetNotifyPrefs>("notify.set_prefs", R"({"x":1,"quiet":{"start_min":1320,"end_min":420},"categories":{"digest":false}})");
  ASSERT_TRUE(prefs.prefs.quiet.has_value());
  EXPECT_EQ(prefs.prefs.quiet->end_min, 420u);
  EXPECT_EQ(prefs.prefs.categories.at("digest"), false);
  EXPECT_TRUE(prefs.prefs.timezone.empty());

  // One image is an object and the other an array, in the same list: the form is chosen per
  // element. The empty text is accepted too.
  auto send = read_as<SendMessage>("agents.send", R"({"agent_id":"a","text":"","client_message_id":"m",
      "images":[{"media_type":"image/png","data_base64":"AA=="},["image/jpeg","AQ=="]]})");
  // Must hold before images[1] is read below.
  ASSERT_EQ(send.images.size(), 2u);
  EXPECT_EQ(send.images[1].media_type, "image/jpeg");

  // `decision` twice: the field, and the tag inside it, which may come last.
  auto respond = read_as<RespondPermission>(
      "agents.respond", R"({"agent_id":"a","request_id":"r","decision":{"message":"no","decision":"deny"}})");
  // In the object form the absent digest reads as none; in the array form further down it is the
  // first element and has to be written.
  EXPECT_FALSE(respond.digest.has_value());
  ASSERT_TRUE(std::holds_alternative<decision::Deny>(respond.decision));
  EXPECT_EQ(std::get<decision::Deny>(respond.decision).message, "no");
  // In array form the tag comes first, so a decision without further fields is an array of just
  // its name.
  EXPECT_TRUE(std::holds_alternative<decision::Allow>(
      read_as<RespondPermission>("agents.respond", R"(["d","a","r",["allow"]])").decision));

  // Repeated keys in the text: the last one stands.
  EXPECT_EQ(read_as<RevokeDevice>("devices.revoke", R"({"id":"a","id":"b"})").id, "b");
  // The same method refuses an empty array above: a missing key gives no path, but a missing
  // element is an error.
  EXPECT_FALSE(read_as<ListDir>("fs.list_dir", "{}").path.has_value());
  EXPECT_FALSE(read_as<AddTrust>("trust.add", R"({"command":"ls"})").cwd.has_value());
}

// The smallest job definition in object form: name, enabled, schedule and action, with nothing
// that has a default or is optional.
constexpr std::string_view kSpecObject =
    R"({"name":"n","enabled":true,"schedule":{"type":"manual"},)"
    R"("action":{"type":"shell","command":"ls"}})";

// The same job is sent once as an object and once as an array, and both must give equal records.
// The table afterwards breaks one part at a time, down to the nested schedule and action.
TEST(Params, SaveJobInBothForms) {
  auto object = read_as<SaveJob>("jobs.save", std::string(R"({"spec":)") + std::string(kSpecObject) + "}");
  EXPECT_FALSE(object.id.has_value());
  EXPECT_FALSE(object.spec.timeout_secs.has_value());
  // These are the values a job gets when the client names no policy, so a change of default would
  // alter jobs saved without one.
  EXPECT_EQ(object.spec.missed, MissedRunPolicy::kSkip);
  EXPECT_EQ(object.spec.notify, NotifyPolicy::kOnFailure);
  EXPECT_FALSE(object.spec.priority);

  // The array form: five elements carry the definition, the three policies default.
  auto array = read_as<SaveJob>("jobs.save", R"([null,["n",true,["manual"],["shell","ls",null],null]])");
  // Comparing whole records covers the defaults as well. The fifth element, the null timeout, has
  // to be there, since with four the read stops at length 4, as the first case below shows.
  EXPECT_EQ(array.spec, object.spec);

  struct Case {
    std::string_view params, want;
  };
  // A null `missed` is refused although leaving it out gives kSkip. For an action in array form
  // the tag is not counted: `shell` and `ls` are two elements but are reported as length 1, the
  // command alone. The messages carry no path, so a fault deep inside a job reads the same as one
  // at the top.
  const Case cases[] = {
      {R"({"spec":["n",true,["manual"],["shell","ls",null]]})", "invalid length 4, expected struct JobSpec with 8 elements"},
      {R"({"spec":null})", "invalid type: null, expected struct JobSpec"},
      {R"({"spec":{"name":"n","schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"}}})",
       "missing field `enabled`"},
      {R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"},"missed":null}})",
       "invalid type: null, expected string or map"},
      {R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"once","at":1.5},"action":{"type":"shell","command":"ls"}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"cron","expr":"* * * * *"},"action":{"type":"shell","command":"ls"}}})",
       "missing field `timezone`"},
      {R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":["shell","ls"]}})",
       "invalid length 1, expected struct variant JobAction::Shell with 2 elements"},
      {R"({"spec":{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"run"}}})",
       "unknown variant `run`, expected `agent` or `shell`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(failure("jobs.save", c.params), "invalid params: " + std::string(c.want));
  }
}

// Reads one agent definition by two routes with different results. Inside a tagged action the mode
// may be written with an empty object, whereas directly under `agents.create` only null is
// accepted as its content.
TEST(Params, AgentSpecInsideARoutineTakesTheContentFormOfAUnit) {
  // {"ask":{}} is refused as a client's `mode`, but read inside a routine's agent action.
  auto save = read_as<SaveJob>("jobs.save",
                               R"({"id":"j","spec":{"name":"n","enabled":false,"schedule":{"type":"manual"},)"
                               R"("action":{"type":"agent","prompt":"p","images":[1],)"
                               R"("spec":{"provider":"codex","cwd":"/w","mode":{"ask":{}}}}}})");
  // Checked with ASSERT because std::get throws on the wrong alternative. The `images` entry, a
  // number and so no image, does not stop the action from being read.
  ASSERT_TRUE(std::holds_alternative<AgentAction>(save.spec.action));
  const auto& agent = std::get<AgentAction>(save.spec.action);
  EXPECT_EQ(agent.spec.mode, AccessMode::kAsk);
  EXPECT_EQ(agent.spec.provider, ProviderId::codex());
  EXPECT_FALSE(agent.spec.model.has_value());
  EXPECT_EQ(agent.prompt, "p");
  // Same provider, folder and mode as above, so the route is what makes the difference.
  EXPECT_EQ(failure("agents.create", R"({"spec":{"provider":"codex","cwd":"/w","mode":{"ask":{}}},"client_request_id":"r"})"),
            "invalid params: invalid type: map, expected unit");
}

TEST(Params, PreviewScheduleInBothForms) {
  // The tag `type` stands between the other keys: its place in an object does not matter.
  auto object = read_as<PreviewSchedule>("jobs.preview_schedule",
                                         R"({"schedule":{"timezone":"Europe/Istanbul","type":"cron","expr":"0 9 * * 1"}})");
  // The outer array is the record with its one field and the inner one the schedule: the tag, then
  // the expression, then the timezone.
  auto array = read_as<PreviewSchedule>("jobs.preview_schedule", R"([["cron","0 9 * * 1","Europe/Istanbul"]])");
  EXPECT_EQ(array.schedule, object.schedule);
  ASSERT_TRUE(std::holds_alternative<CronSchedule>(object.schedule));
  EXPECT_EQ(std::get<CronSchedule>(object.schedule).timezone, "Europe/Istanbul");

  struct Case {
    std::string_view params, want;
  };
  // Again the tag is left out of the counts: `once` with two values is length 2 where 1 is
  // expected, and `manual` with one value is length 1 where 0 is. An empty object and an empty
  // array both report the missing tag, while a bare string is refused by type, even when it is the
  // name of a valid variant.
  const Case cases[] = {
      {R"({"schedule":{"type":"weekly"}})", "unknown variant `weekly`, expected one of `manual`, `cron`, `once`"},
      {R"({"schedule":{"type":1}})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"schedule":{}})", "missing field `type`"},
      {R"({"schedule":[]})", "missing field `type`"},
      {R"({"schedule":"manual"})", R"(invalid type: string "manual", expected internally tagged enum Schedule)"},
      {R"({"schedule":["manual",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"schedule":["once",1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"schedule":["cron","0 9 * * 1"]})", "invalid length 1, expected struct variant Schedule::Cron with 2 elements"},
      {R"({})", "missing field `schedule`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(failure("jobs.preview_schedule", c.params), "invalid params: " + std::string(c.want));
  }
  // A key that belongs to another variant is ignored, so a manual schedule may still carry a
  // leftover `expr`.
  EXPECT_TRUE(std::holds_alternative<ManualSchedule>(
      read_as<PreviewSchedule>("jobs.preview_schedule", R"({"schedule":{"expr":"x","type":"manual"}})").schedule));
}

}  // namespace
}  // namespace yw::protocol
