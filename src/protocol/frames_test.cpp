#include "protocol/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/device_params.hpp"
#include "protocol/replies.hpp"
#include "protocol/server_frame.hpp"
#include "protocol/server_info.hpp"
#include "protocol/system_snapshot.hpp"

namespace yw::protocol {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestFrame, ParseReadsBothFormsAndExplainsRefusals) {
  struct Case {
    std::string name, text;
    std::string error;  // empty: reads
    std::uint64_t id{};
    std::string method{};
    std::string params{"null"};  // the params value as compact text
    bool auth{};
  };
  const Case cases[] = {
      {"array with params", R"([7,"server.info",{}])", "", 7, "server.info", "{}"},
      {"array without params", R"([7,"server.info"])", "", 7, "server.info"},
      {"array with null auth", R"([7,"x",[1],null])", "", 7, "x", "[1]"},
      {"array auth", R"([7,"x",{},["n","s"]])", "", 7, "x", "{}", true},
      {"array of one", "[7]", "invalid length 1, expected struct RequestFrame with 4 elements at line 1 column 3"},
      {"empty array", "[]", "invalid length 0, expected struct RequestFrame with 4 elements at line 1 column 2"},
      {"fifth element", R"([7,"agents.list",{},null,1])", "trailing characters at line 1 column 26"},
      {"keys in any order, unknown key ignored", R"({"method":"agents.list","params":{},"id":1,"extra":[1,{"a":2}]})",
       "", 1, "agents.list", "{}"},
      {"params keep the last repeated key, sorted",
       R"({"id":2,"method":"m","params":{"b":1,"a":2,"b":3}})", "", 2, "m", R"({"a":2,"b":3})"},
      {"explicit null params", R"({"id":2,"method":"m","params":null})", "", 2, "m"},
      {"duplicate id", R"({"id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 12"},
      {"duplicate auth", R"({"id":1,"method":"x","auth":null,"auth":null})",
       "duplicate field `auth` at line 1 column 39"},
      {"missing id first", "{}", "missing field `id` at line 1 column 2"},
      {"missing method", R"({"id":1})", "missing field `method` at line 1 column 8"},
      {"negative id", R"({"id":-1,"method":"agents.list"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"fraction id", R"({"id":1.0,"method":"x"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {"exponent id", R"({"id":1e3,"method":"x"})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 9"},
      {"string id", R"({"id":"1","method":"x"})", R"(invalid type: string "1", expected u64 at line 1 column 9)"},
      {"largest id", R"({"id":18446744073709551615,"method":"x"})", "", 18446744073709551615u, "x"},
      {"id beyond u64", R"({"id":18446744073709551616,"method":"x"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {"space and line feed after", "[7,\"x\"] \n", "", 7, "x"},
      {"other character after", "[7,\"x\"] x", "trailing characters at line 1 column 9"},
      {"auth null is none", R"({"id":3,"method":"x","auth":null})", "", 3, "x"},
      {"auth object", R"({"id":3,"method":"x","auth":{"sig":"s","nonce":"n"}})", "", 3, "x", "null", true},
      {"auth empty object", R"({"id":3,"method":"x","auth":{}})", "missing field `nonce` at line 1 column 30"},
      {"auth without sig", R"({"id":3,"method":"x","auth":{"nonce":"n"}})", "missing field `sig` at line 1 column 41"},
      {"auth short array", R"({"id":3,"method":"x","auth":["n"]})",
       "invalid length 1, expected struct ApprovalProof with 2 elements at line 1 column 33"},
      {"not an object or array", R"("hello")", R"(invalid type: string "hello", expected struct RequestFrame at line 1 column 7)"},
      {"not a value", "nope", "expected ident at line 1 column 2"},
      {"cut short", R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
      {"second line", "{\n\"id\":1}", "missing field `method` at line 2 column 7"},
      {"127 levels of params", "[1,\"x\"," + nested(126) + "]", "", 1, "x", nested(126)},
      {"128 levels of params", "[1,\"x\"," + nested(127) + "]", "recursion limit exceeded at line 1 column 134"},
      {"invalid UTF-8", "[1,\"\xC3\"]", "invalid unicode code point at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RequestFrame::parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(json::to_text(got->params), c.params);
    EXPECT_EQ(got->auth.has_value(), c.auth);
    if (c.auth) {
      EXPECT_EQ(*got->auth, (ApprovalProof{"n", "s"}));
    }
    auto again = RequestFrame::parse(json::to_text(*got));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(ServerFrame, ExactFrames) {
  // A request without params reads, and then its record refuses the null.
  auto frame = RequestFrame::parse(R"([7,"server.info"])");
  ASSERT_TRUE(frame.has_value());
  auto params = json::from_value<GetServerInfo>(std::move(frame->params));
  ASSERT_FALSE(params.has_value());

  struct Case {
    std::string name;
    ServerFrame frame;
    std::string want;
  };
  const Case cases[] = {
      {"response", ServerFrame::response(7, SwitchOutcome{.applied = true}),
       R"({"kind":"response","id":7,"result":{"applied":true}})"},
      {"null result", ServerFrame(ServerFrame::Response{9, json::Value()}), R"({"kind":"response","id":9,"result":null})"},
      {"empty reply", ServerFrame::response(1, Ack{}), R"({"kind":"response","id":1,"result":{}})"},
      {"invalid params", ServerFrame(ServerFrame::Error{7, RpcError::invalid_params(params.error().message())}),
       R"({"kind":"error","id":7,"error":{"code":"bad_request","message":"invalid params: invalid type: null, expected struct GetServerInfo"}})"},
      {"event", ServerFrame(ServerFrame::Event{Event::AgentRemoved{"a1"}}),
       R"({"kind":"event","event":{"type":"agent_removed","agent_id":"a1"}})"},
      {"escapes", ServerFrame(ServerFrame::Error{3, {ErrorCode::kInternal, "\"\\\x01\n\xC3\xA9/"}}),
       "{\"kind\":\"error\",\"id\":3,\"error\":{\"code\":\"internal\",\"message\":\"\\\"\\\\\\u0001\\n\xC3\xA9/\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame.serialize(), c.want);
    auto back = json::from_text<ServerFrame>(c.want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(ServerFrame, MalformedRequestIsAnsweredWithIdZero) {
  // The message holds a readable id, but the frame as a whole does not read.
  auto frame = RequestFrame::parse(R"({"id":42,"method":7})");
  ASSERT_FALSE(frame.has_value());
  ServerFrame answer(ServerFrame::Error{0, RpcError::malformed_request(frame.error().message())});
  EXPECT_EQ(answer.serialize(),
            R"({"kind":"error","id":0,"error":{"code":"bad_request","message":"malformed request: invalid type: integer `7`, expected a string at line 1 column 19"}})");
}

TEST(ServerFrame, ResultKeysAreSortedAndFloatsWidened) {
  ServerInfo info{.protocol = 1, .version = "1.0.0", .hostname = "h", .home_dir = "/home/u", .started_at = 5,
                  .features = {"text_delta_offsets"}, .owner_name = std::nullopt,
                  .push_sender_key = "k", .default_mode = AccessMode::kAuto};
  EXPECT_EQ(ServerFrame::response(1, info).serialize(),
            R"({"kind":"response","id":1,"result":{"default_mode":"auto","features":["text_delta_offsets"],)"
            R"("home_dir":"/home/u","hostname":"h","owner_name":null,"protocol":1,"push_sender_key":"k",)"
            R"("started_at":5,"version":"1.0.0"}})");
  info.default_mode.reset();
  EXPECT_EQ(json::to_text(json::to_value(info)).substr(0, 13), R"({"features":[)");

  ProcessInfo process{.pid = 4, .name = "p", .cpu_percent = 0.1f, .memory = 9};
  EXPECT_EQ(json::to_text(process), R"({"pid":4,"name":"p","cpu_percent":0.1,"memory":9})");
  EXPECT_EQ(ServerFrame::response(2, process).serialize(),
            R"({"kind":"response","id":2,"result":{"cpu_percent":0.10000000149011612,"memory":9,"name":"p","pid":4}})");
  process.cpu_percent = 12.5f;
  EXPECT_EQ(json::to_text(json::to_value(process)), R"({"cpu_percent":12.5,"memory":9,"name":"p","pid":4})");
}

TEST(RpcError, CodeFollowsTheMessage) {
  struct Case {
    std::string message;
    ErrorCode want;
  };
  const Case cases[] = {
      {"no agent a1", ErrorCode::kNotFound},
      {"no job j", ErrorCode::kNotFound},
      {"no trust rule 4", ErrorCode::kNotFound},
      {"no agents", ErrorCode::kNotFound},  // the rule looks at the start of the text only
      {"No agent a1", ErrorCode::kBadRequest},
      {" no agent a1", ErrorCode::kBadRequest},
      {"unknown agent", ErrorCode::kBadRequest},
      {"no device d", ErrorCode::kBadRequest},
      {"", ErrorCode::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RpcError error = RpcError::from_message(c.message);
    EXPECT_EQ(error.code, c.want);
    EXPECT_EQ(error.message, c.message);
  }
  std::string_view texts[] = {"bad_request", "not_found", "conflict", "unauthorized",
                              "unknown_method", "internal", "unavailable"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(json::text_of(static_cast<ErrorCode>(i)), texts[i]);
  }
}

}  // namespace
}  // namespace yw::protocol
