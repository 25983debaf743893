/*
 * Pins how hello payloads are accepted or refused, down to the exact error text, and how an
 * endpoint address looks as JSON. Payloads go through `read_hello` as raw bytes, so the object
 * check, the record reader and the field checks are tested together. The result is flattened to
 * one line, which lets a single table hold both forms and the refusals.
 */
#include "p2p/hello.hpp"

#include <gtest/gtest.h>

#include "p2p/test_support.hpp"
#include "peer/endpoint_address.hpp"

namespace yw::p2p {
namespace {

// Flags appear as a word only when set, so a default of false shows as nothing. Brackets around
// platform and code make an empty string visible: an empty code prints as "[]".
std::string outcome(std::string_view payload) {
  auto hello = read_hello(testing::bytes(payload));
  if (!hello) return "error: " + hello.error().message();
  if (const auto* c = std::get_if<Hello::Connect>(&hello->form))
    return "connect " + c->device_name + " " + std::to_string(c->protocol) + (c->proof ? " proof" : "");
  const auto& p = std::get<Hello::Pair>(hello->form);
  return "pair " + p.device_name + " [" + p.platform + "] [" + p.code + "] " + std::to_string(p.protocol) +
         (p.confirm ? " confirm" : "") + (p.proof ? " proof" : "");
}

TEST(ReadHello, FormsAndRefusals) {
  struct Case {
    std::string_view payload;
    std::string want;
  };
  // Protocol cases sit at both edges of the number rule: 4294967295 passes and one more is
  // refused, as are 1.0, 1e0, -1, "1" and null. The case with both type and protocol wrong fixes
  // which check comes first. For a pair, null counts as missing while a number is invalid; a
  // connect takes any kind in the same fields. An empty code is still a valid string at this
  // stage. Later rows keep the parser's own messages and columns, and show that blanks may follow
  // the object but a second value may not.
  const Case cases[] = {
      {R"({"type":"connect","protocol":1,"device_name":"P"})", "connect P 1"},
      {R"( {"device_name":"P","proof":true,"type":"connect","protocol":4294967295})", "connect P 4294967295 proof"},
      {R"({"type":"connect","protocol":1,"device_name":"P","proof":null,"x":[1,{"y":2}]})", "connect P 1"},
      {R"({"type":"connect","protocol":1,"device_name":"P","platform":7,"code":false})", "connect P 1"},
      {R"({"type":"connect","protocol":"1","device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"connect","protocol":1.0,"device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"connect","protocol":4294967296,"device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"connect","protocol":-1,"device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"connect","protocol":1e0,"device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"connect","protocol":null,"device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"x","protocol":"y","device_name":"P"})", "error: invalid protocol"},
      {R"({"type":"Connect","protocol":1,"device_name":"P"})", "error: unknown hello type"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":"ab-cd","confirm":true})",
       "pair P [ios] [ab-cd] 1 confirm"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"\u00e9\"","code":"","proof":true})", "pair P [é\"] [] 1 proof"},
      {R"({"type":"pair","protocol":1,"device_name":"P","code":"ABCD"})", "error: missing platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":null,"code":"ABCD"})", "error: missing platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":7,"code":"ABCD"})", "error: invalid platform"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":null})", "error: missing code"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios"})", "error: missing code"},
      {R"({"type":"pair","protocol":1,"device_name":"P","platform":"ios","code":1234})", "error: invalid code"},
      {"", "error: expected a hello object"},
      {" \t\r\n\f", "error: expected a hello object"},
      {R"(["connect",1,"P",null,null,null,null])", "error: expected a hello object"},
      {"7", "error: expected a hello object"},
      {R"({"type":"connect","protocol":1})", "error: missing field `device_name` at line 1 column 31"},
      {R"({"type":"connect","protocol":1,"device_name":"P","type":"pair"})",
       "error: duplicate field `type` at line 1 column 55"},
      {R"({"type":"connect","protocol":1,"device_name":"P","proof":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 62"},
      {R"({"type":"connect","protocol":1,"device_name":"P"} {})", "error: trailing characters at line 1 column 51"},
      {"{\"type\":\"connect\",\"protocol\":1,\"device_name\":\"P\"} \r\n\t", "connect P 1"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its payload, since the cases have no names of their own.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outcome(c.payload), c.want);
  }
}

TEST(WireAddress, EndpointOrderKept) {
  // The key is new on each run, so the expected text below is built from its printed form instead
  // of being a fixed string.
  auto key = peer::SecretKey::generate();
  peer::EndpointAddress address{key.public_key(), {}};
  // A relay, two IP addresses and a custom entry together pass through each branch of
  // `wire_address`.
  address.addrs.emplace_back(*peer::RelayUrl::parse("https://relay.test/"));
  address.addrs.emplace_back(netmon::SocketAddr{netmon::IpAddr::v4(10, 0, 0, 2), 7000});
  // An IPv6 address must be printed in brackets, or its last group could not be told from the
  // port: [fe80::1]:7001.
  address.addrs.emplace_back(netmon::SocketAddr{*netmon::IpAddr::parse("fe80::1"), 7001});
  address.addrs.emplace_back(peer::CustomAddr{9, {5}});
  // Comparing the whole text pins the order of the entries as well as their key names, so a
  // conversion that grouped addresses by kind or sorted them differently would be caught.
  EXPECT_EQ(json::to_text(wire_address(address)),
            R"({"id":")" + key.public_key().to_string() +
                R"(","addrs":[{"Relay":"https://relay.test/"},{"Ip":"10.0.0.2:7000"},{"Ip":"[fe80::1]:7001"},)"
                R"({"Custom":{"id":9,"data":[5]}}]})");
}

}  // namespace
}  // namespace yw::p2p
