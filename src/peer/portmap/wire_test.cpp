/*
 * Checks the reply decoders and the epoch rule with hand-built datagrams. The replies are made
 * from the encoders' own output, patched into answers, so a wrong offset in an encoder shows up
 * here as well. Most tables start from a good case and change one thing, which pins each refusal
 * to one check.
 */
#include "peer/portmap/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace yw::peer::portmap {
namespace {

using netmon::IpAddr;
using namespace std::chrono_literals;

// The same request serves to build the answer and to decode it, so nonce and port agree unless a
// case changes them.
pcp::MapRequest asked() {
  pcp::MapRequest r;
  r.client = IpAddr::v4(10, 99, 0, 2);
  // The nonce is 1 to 12, no two bytes alike, so one copied to the wrong place would not match.
  for (std::size_t k = 0; k < r.nonce.size(); ++k) r.nonce[k] = static_cast<std::uint8_t>(k + 1);
  r.internal_port = 40404;
  r.lifetime = 7200;
  return r;
}

// The gateway's answer to `asked()`, as a router builds it: the request turned round.
std::vector<std::uint8_t> pcp_answer() {
  auto d = pcp::encode(asked());
  d[1] = 0x81;
  d[3] = 0;                                     // success
  d[8] = 0, d[9] = 0, d[10] = 0x1c, d[11] = 0x20;  // epoch 7200
  // Bytes 12 to 23 held the rest of the request's client address; a response has nothing there.
  std::fill(d.begin() + 12, d.begin() + 24, 0);
  d[42] = 0x9e, d[43] = 0x15;  // external port 40469
  const std::uint8_t ext[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7};
  std::copy(std::begin(ext), std::end(ext), d.begin() + 44);
  return d;
}

// The lengths are picked so that one check alone can refuse them. 56 and 1104 are multiples of 4
// and fail only the lower and the upper bound, while 61 lies within both and fails only the word
// rule. 64 passes all three. Byte 54 is one of the two 0xff marks of a mapped IPv4 address.
TEST(PcpReply, OnlyAnAnswerToWhatWasAskedIsTaken) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool taken;
  };
  const Case cases[] = {
      {"the answer", [](auto&) {}, true},
      {"another nonce", [](auto& d) { d[30] ^= 1; }, false},
      {"the request itself (no response bit)", [](auto& d) { d[1] = 0x01; }, false},
      {"another opcode", [](auto& d) { d[1] = 0x82; }, false},
      {"another version", [](auto& d) { d[0] = 1; }, false},
      {"another internal port", [](auto& d) { d[41] ^= 1; }, false},
      {"TCP", [](auto& d) { d[36] = 6; }, false},
      {"cut short", [](auto& d) { d.resize(56); }, false},
      {"not a whole number of words", [](auto& d) { d.push_back(0); }, false},
      {"longer than a PCP datagram may be", [](auto& d) { d.resize(1104); }, false},
      {"with options after it", [](auto& d) { d.resize(64); }, true},
      {"an external address that is not IPv4", [](auto& d) { d[54] = 0; }, false},
      {"external address 0.0.0.0", [](auto& d) { std::fill(d.begin() + 56, d.begin() + 60, 0); }, false},
      {"an error answer without an address", [](auto& d) { d[3] = 8, std::fill(d.begin() + 42, d.end(), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh answer for each case, so that one change does not carry into the next.
    auto d = pcp_answer();
    c.change(d);
    auto got = pcp::decode(d, asked());
    // ASSERT rather than EXPECT: the first wrong case stops the test.
    ASSERT_EQ(got.has_value(), c.taken);
  }
  auto got = pcp::decode(pcp_answer(), asked());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->external.to_string(), "203.0.113.7:40469");
  EXPECT_EQ(got->lifetime, 7200u);
  EXPECT_EQ(got->epoch, 7200u);
}

TEST(PcpReply, ANatPmpRouterRefusesTheVersion) {
  // The last two bytes are an epoch, 3 * 256 + 232 = 1000; the refusal itself is read from the
  // first four.
  EXPECT_TRUE(pcp::is_version_refusal(std::vector<std::uint8_t>{0, 0x81, 0, 1, 0, 0, 3, 232}));
  EXPECT_FALSE(pcp::is_version_refusal(std::vector<std::uint8_t>{0, 0x81, 0, 0, 0, 0, 3, 232}));  // a success
  EXPECT_FALSE(pcp::is_version_refusal(pcp_answer()));
}

std::vector<std::uint8_t> natpmp_answer(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime) {
  auto d = natpmp::encode_map_request(internal, external, lifetime);
  d[1] = 0x81;
  // The request has its ports at 4 and 6 and its lifetime at 8. Four bytes put in at offset 4 move
  // them to 8, 10 and 12, where a reply has them, and bring the length from 12 to 16. Bytes 2 and
  // 3 are already zero, the success code.
  d.insert(d.begin() + 4, {0, 0, 0x03, 0xe8});  // epoch 1000
  return d;
}

TEST(NatPmpReply, OnlyTheMappingOfOurPortIsTaken) {
  auto m = natpmp::decode_map(natpmp_answer(40404, 40405, 3600), 40404);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->external_port, 40405);
  EXPECT_EQ(m->lifetime, 3600u);
  EXPECT_EQ(m->epoch, 1000u);
  EXPECT_FALSE(natpmp::decode_map(natpmp_answer(40403, 40405, 3600), 40404)) << "another port's mapping";
  auto short_one = natpmp_answer(40404, 40405, 3600);
  // One byte less than a mapping reply needs.
  short_one.resize(15);
  EXPECT_FALSE(natpmp::decode_map(short_one, 40404));
  // Opcode 0 with the response bit is 0x80, so the mapping decoder must refuse what the address
  // decoder accepts.
  auto address = std::vector<std::uint8_t>{0, 0x80, 0, 0, 0, 0, 3, 232, 203, 0, 113, 7};
  EXPECT_FALSE(natpmp::decode_map(address, 40404)) << "an address answer";
  auto a = natpmp::decode_address(address);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->external.to_string(), "203.0.113.7");
  auto none = std::vector<std::uint8_t>{0, 0x80, 0, 0, 0, 0, 3, 232, 0, 0, 0, 0};
  EXPECT_FALSE(natpmp::decode_address(none)) << "a success without an address";
  EXPECT_FALSE(natpmp::decode_address(natpmp_answer(40404, 40405, 3600))) << "a mapping answer";
}

TEST(GatewayEpoch, MovesOnWithOurClock) {
  auto t0 = std::chrono::steady_clock::now();
  // The cases are measured from epoch 1000 at t0. The time is passed in, so an hour needs no
  // waiting.
  EpochSeen seen{1000, t0};
  struct Case {
    const char* name;
    std::uint32_t later;
    std::chrono::seconds after;
    bool admitted;
  };
  const Case cases[] = {
      {"the same moment", 1000, 0s, true},
      {"a second behind (rounding)", 999, 0s, true},
      {"fell behind", 10, 0s, false},
      {"an hour on for both", 4600, 3600s, true},
      {"an hour on for us, a minute for the gateway (it restarted)", 1060, 3600s, false},
      {"a day ahead of us", 87400, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen.admits(c.later, t0 + c.after), c.admitted);
  }
}

}  // namespace
}  // namespace yw::peer::portmap
