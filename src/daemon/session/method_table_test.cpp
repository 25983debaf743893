/*
 * Pins the behaviour of the method table and its gates through tables of cases: a lookup test for
 * names and classes, then the peer gate, the role gate and the need for an approval, each called
 * on its own without a store. The device gate runs against a real store in a temporary directory,
 * with phones inserted as rows, since its answer rests on a phone's role, key, pairing time and
 * revocation as well as on the call. Refusal texts are compared in full, so a reworded message
 * fails here. The last test covers how a failure becomes an error reply.
 */
#include "daemon/session/method_table.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/temp_dir.hpp"
#include "json/value.hpp"
#include "store/store.hpp"

namespace yw::daemon::session {
namespace {

namespace fs = std::filesystem;
using protocol::DeviceRole;
using protocol::ErrorCode;

// Dereferences the parse result unchecked, so a case's text must be valid JSON; params a method
// cannot read are still fine, as long as they parse.
json::Value params(std::string_view text) { return *json::parse(text); }

TEST(MethodTable, EightyThreeDistinctMethodsEachWithARecord) {
  ASSERT_EQ(methods().size(), 83u);
  for (const Method& m : methods()) {
    // Compares addresses, not contents: the lookup has to return this very entry. Were two entries
    // to share a name, one address could not equal both, so this also proves the names distinct.
    EXPECT_EQ(find_method(m.name), &m) << m.name;
    // Every served method has a params record of the same name.
    auto read = protocol::read_params(m.name, json::Value(json::Object{}));
    // An empty object may lack required fields, so a failed read is accepted here; only the error
    // for a name the params reader doesn't know counts as a failure.
    if (!read) {
      EXPECT_NE(read.error().message(), "unknown method " + std::string(m.name));
    }
  }
  // Class numbers are written out, so renumbering a class shows up here. A class doesn't imply an
  // entry: screen.stream has class 5, yet the lookup below returns null for it.
  EXPECT_EQ(method_class("pairing.confirm"), 5);
  EXPECT_EQ(method_class("pairing.refuse"), 6);
  EXPECT_EQ(method_class("screen.stream"), 5);
  EXPECT_EQ(find_method("screen.stream"), nullptr);
  EXPECT_EQ(method_class("tools/call"), 0);
  // The empty name, a different case, a trailing space and a bare prefix all miss: names match
  // byte for byte and whole.
  for (const char* name : {"", "Agents.list", "agents.list ", "agents"}) EXPECT_EQ(method_class(name), kNotAMethod);
}

TEST(PeerGate, ClassAgainstPeerWithThePerMethodTexts) {
  const Peer panel = Peer::panel(), phone = Peer::phone("d1"), mcp = Peer::mcp();
  struct Case {
    const Peer* peer;
    const char* method;
    // Empty when the peer may make the call; the message is then not looked at.
    std::optional<ErrorCode> code;
    std::string message;
  } cases[] = {
      {&panel, "agents.list", std::nullopt, ""},
      {&panel, "tools/list", ErrorCode::kBadRequest, "method is not allowed for this peer"},
      {&panel, "away.get", ErrorCode::kBadRequest, "away state belongs to a paired phone"},
      {&panel, "notify.test", ErrorCode::kBadRequest, "only a paired phone can receive a test notification"},
      {&panel, "notify.set_prefs", ErrorCode::kBadRequest, "notification settings belong to a phone"},
      {&panel, "push.register", ErrorCode::kBadRequest, "only a paired phone can register for push"},
      {&panel, "push.live_end", ErrorCode::kBadRequest, "only a paired phone shows live activities"},
      {&panel, "auth.challenge", ErrorCode::kBadRequest, "method is not allowed for this peer"},
      {&panel, "devices.pairing_offer", std::nullopt, ""},
      {&phone, "devices.pairing_offer", ErrorCode::kBadRequest, "pairing codes are only shown on the computer"},
      {&phone, "away.set", std::nullopt, ""},
      {&phone, "auth.challenge", std::nullopt, ""},
      {&phone, "initialize", ErrorCode::kBadRequest, "method is not allowed for this peer"},
      {&mcp, "agents.list", ErrorCode::kBadRequest, "method is not allowed for this peer"},
      {&mcp, "ping", std::nullopt, ""},
      {&mcp, "away.get", ErrorCode::kBadRequest, "away state belongs to a paired phone"},
      {&panel, "Agents.list", ErrorCode::kUnknownMethod, "unknown method Agents.list"},
      {&phone, "agents.list ", ErrorCode::kUnknownMethod, "unknown method agents.list "},
  };
  for (const Case& c : cases) {
    auto refused = check_peer_method(*c.peer, c.method);
    // Must be an assert: the lines below dereference the expected code, which is empty for an
    // allowed call. It also ends the test at the first mismatch.
    ASSERT_EQ(refused.has_value(), c.code.has_value()) << c.method;
    if (refused) {
      EXPECT_EQ(refused->code, *c.code) << c.method;
      EXPECT_EQ(refused->message, c.message) << c.method;
    }
  }
}

// The role gate sees only the name, never the params. So devices.revoke is false for the view role
// here, while the device gate further down lets a view phone revoke itself. A name that is no
// method is refused to every role, full included.
TEST(RoleGate, ByClassAndTheFewNamedExceptions) {
  struct Case {
    const char* method;
    bool full, approve, view;
  } cases[] = {
      {"agents.list", true, true, true},       {"client.features", true, true, true},
      {"auth.challenge", true, true, true},    {"agents.send", true, false, false},
      {"trust.add", true, false, false},       {"agents.respond", true, true, false},
      {"devices.list", true, true, true},      {"devices.revoke", true, false, false},
      {"pairing.open", true, false, false},    {"away.get", true, true, true},
      {"notify.test", true, true, true},       {"push.register", true, true, true},
      {"away.set", true, false, false},        {"away.end", true, false, false},
      {"devices.pairing_offer", false, false, false}, {"ping", false, false, false},
      {"nothing", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(role_allows(DeviceRole::kFull, c.method), c.full) << c.method;
    EXPECT_EQ(role_allows(DeviceRole::kApprove, c.method), c.approve) << c.method;
    EXPECT_EQ(role_allows(DeviceRole::kView, c.method), c.view) << c.method;
  }
}

// The array form is positional and can have slots the object form leaves out: agents.respond takes
// null before the agent id, which puts the decision fourth, and agents.create has a list between
// the prompt and the request id. Reading by the wrong position would miss a full mode or an allow.
TEST(ApprovalNeed, JudgedOnTheParsedRecordInObjectAndArrayForm) {
  struct Case {
    const char* method;
    const char* params;
    bool needed;
  } cases[] = {
      {"trust.add", R"({"command":"ls"})", true},
      {"agents.list", "{}", false},
      {"agents.respond", R"({"agent_id":"a","request_id":"r","decision":{"decision":"allow"}})", true},
      {"agents.respond", R"({"agent_id":"a","request_id":"r","decision":{"decision":"deny"}})", false},
      {"agents.respond", R"([null,"a","r",{"decision":"allow"}])", true},
      {"agents.set_mode", R"({"agent_id":"a","mode":"full"})", true},
      {"agents.set_mode", R"(["a","full"])", true},
      {"agents.set_mode", R"(["a","ask"])", false},
      {"agents.create", R"({"spec":{"provider":"claude","cwd":"/w","mode":"full"},"prompt":null,"client_request_id":"r"})", true},
      {"agents.create", R"({"spec":{"provider":"claude","cwd":"/w","mode":"ask"},"prompt":null,"client_request_id":"r"})", false},
      {"agents.create", R"([{"provider":"claude","cwd":"/w","mode":"full"},null,[],"r"])", true},
      {"agents.create", R"([{"provider":"claude","cwd":"/w","mode":"ask"},null,[],"r"])", false},
      {"jobs.save", R"([null,{"name":"n","enabled":true,"schedule":{"type":"manual"},"action":{"type":"shell","command":"ls"}}])", true},
      {"sessions.import", R"(["s1","full"])", true},
      {"sessions.import", R"(["s1","auto"])", false},
      {"agents.set_mode", R"({"agent_id":"a","mode":"FULL"})", true},  // unreadable: judged needing one
  };
  for (const Case& c : cases) EXPECT_EQ(needs_device_approval(c.method, params(c.params)), c.needed) << c.method << " " << c.params;
}

class DeviceGateTest : public ::testing::Test {
 protected:
  // The store is opened before any phone is paired, because the insert below relies on the devices
  // table already being there.
  DeviceGateTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~DeviceGateTest() override {
    store_.reset();
  }
  // Writes through a second connection while the store stays open, so the gate has to find the row
  // in the database itself. A revoked phone gets 1 as its revocation time, others NULL; a phone
  // without a key gets NULL too.
  void pair(std::string id, std::string role, std::string platform = "android", std::int64_t paired_at = 100,
            std::optional<std::string> key = std::nullopt, bool revoked = false) {
    // The row as the phone link writes it when a phone pairs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "yarro-wells.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO devices(id, name, platform, paired_at, revoked_at, role, approval_key) VALUES('" +
                            id + "', 'phone', '" + platform + "', " + std::to_string(paired_at) + ", " +
                            (revoked ? "1" : "NULL") + ", '" + role + "', " + (key ? "'" + *key + "'" : "NULL") + ")";
    // Expect rather than assert, so that a failed insert still reaches the close below.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::expected<store::DeviceAccess, protocol::RpcError> call(std::string_view device, std::string_view method,
                                                               std::string_view params_text = "{}",
                                                               const ApprovalVerifier& verify = {}) {
    // The proof is always absent, so whether a call needing approval passes for a phone with a key
    // depends on the verifier handed in.
    return authorize_phone_call(*store_, verify, device, method, params(params_text), std::nullopt);
  }
  // Empty when the call is allowed, so one string comparison covers both outcomes.
  std::string refusal(std::string_view device, std::string_view method, std::string_view params_text = "{}",
                      const ApprovalVerifier& verify = {}) {
    auto r = call(device, method, params_text, verify);
    return r ? "" : r.error().message;
  }

  // Declared before the store, so it is destroyed after it: the directory outlives the open
  // database.
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
};

TEST_F(DeviceGateTest, RoleRevocationAndApprovalMatrix) {
  pair("full", "full");
  pair("view", "view");
  pair("approve", "approve");
  pair("keyed", "full", "android", 100, "BASE64KEY");
  pair("gone", "full", "android", 100, std::nullopt, true);
  // Either side of the setting below, 2000: a phone paired at 2001 must have a key, one paired at
  // exactly 2000 need not. The platform in capitals still falls under the rule.
  pair("new-ios", "full", "IOS", 2001);
  pair("old-ios", "full", "ios", 2000);
  ASSERT_TRUE(store_->set_setting("devices.keys_required_after", "2000"));
  // Both stubs ignore their arguments, so these cases test when the verifier's answer decides, not
  // what it is given.
  const ApprovalVerifier accept = [](auto...) -> Result<void> { return {}; };
  const ApprovalVerifier refuse = [](auto...) -> Result<void> { return fail("device approval required"); };

  struct Case {
    const char* device;
    const char* method;
    const char* params;
    // Null stands for no verifier, which the loop turns into an empty function; a keyed phone is
    // then refused whatever needs approval.
    const ApprovalVerifier* verify;
    std::string refusal;
  } cases[] = {
      {"full", "trust.add", R"({"command":"ls"})", nullptr, ""},
      {"view", "devices.list", "{}", nullptr, ""},
      {"view", "agents.respond", R"({"agent_id":"a","request_id":"r","decision":{"decision":"deny"}})", nullptr,
       "device role does not allow this action"},
      {"approve", "agents.respond", R"({"agent_id":"a","request_id":"r","decision":{"decision":"deny"}})", nullptr, ""},
      {"view", "devices.revoke", R"({"id":"view"})", nullptr, ""},
      {"view", "devices.revoke", R"({"id":"full"})", nullptr, "device role does not allow this action"},
      {"view", "away.set", "{}", nullptr, "device role does not allow this action"},
      {"gone", "agents.list", "{}", nullptr, "device access was removed"},
      {"never", "agents.list", "{}", nullptr, "device access was removed"},
      {"keyed", "trust.add", R"({"command":"ls"})", nullptr, "device approval required"},
      {"keyed", "trust.add", R"({"command":"ls"})", &refuse, "device approval required"},
      {"keyed", "trust.add", R"({"command":"ls"})", &accept, ""},
      {"keyed", "agents.set_mode", R"(["a","full"])", nullptr, "device approval required"},
      {"keyed", "agents.set_mode", R"(["a","ask"])", nullptr, ""},
      {"keyed", "devices.register_approval_key", R"({"public_key":"k","weak":false})", nullptr,
       "device approval required"},
      {"full", "devices.register_approval_key", R"({"public_key":"k","weak":false})", nullptr, ""},
      {"old-ios", "trust.add", R"({"command":"ls"})", nullptr, ""},
      {"new-ios", "trust.add", R"({"command":"ls"})", nullptr, "update Yarro Wells on this phone to confirm this action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.method + " " + c.params);
    EXPECT_EQ(refusal(c.device, c.method, c.params, c.verify ? *c.verify : ApprovalVerifier{}), c.refusal);
  }
  // Set only after the loop: it makes a key compulsory whatever the pairing time, and would turn
  // the cases above where keyless phones add trust into refusals.
  ASSERT_TRUE(store_->set_setting("devices.require_approval_key", "true"));
  EXPECT_EQ(refusal("full", "trust.add", R"({"command":"ls"})"), "update Yarro Wells on this phone to confirm this action");
  auto refused = call("full", "trust.add", R"({"command":"ls"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kUnauthorized);
  // The same keyless phone may still list trust, since that call needs no approval.
  EXPECT_EQ(refusal("full", "trust.list"), "");
}

TEST(ErrorReply, JoinsCausesAndMapsMissingThingsToNotFound) {
  EXPECT_EQ(error_reply(Error("no agent a1")).code, ErrorCode::kNotFound);
  // The match is on how the message begins, not on whole words: "no agents here" starts with "no
  // agent" and counts, while "there is no agent" has it at the end and doesn't.
  EXPECT_EQ(error_reply(Error("no agents here")).code, ErrorCode::kNotFound);
  EXPECT_EQ(error_reply(Error("there is no agent")).code, ErrorCode::kBadRequest);
  // The outermost message picks the code, here "no job j"; the causes only lengthen the text, in
  // order from the outside in.
  auto chained = error_reply(Error("no job j", Error("cannot read", Error("disk"))));
  EXPECT_EQ(chained.code, ErrorCode::kNotFound);
  EXPECT_EQ(chained.message, "no job j: cannot read: disk");
}

}  // namespace
}  // namespace yw::daemon::session
